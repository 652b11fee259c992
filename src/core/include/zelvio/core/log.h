// The application's log. Every line has a level, a target (the writing component, such as
// "zelvio_lib::settings::config_path") and a message. Lines go to the outputs that the
// shell installs (the log file, the page); before that they go nowhere.
//
// Thread-safe: any thread may log. A line is formatted only when its level and target pass.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_word(Level l);
// 5 for error down to 1 for trace: the number the page receives.
int level_number(Level l);

// One output of formatted lines. `line` is the whole line without its end.
using Output = std::function<void(Level level, std::string_view target, const std::string& line)>;

// A target's cap: records of a target equal to `target`, or beginning with it and "::",
// are dropped when more verbose than `cap`.
struct TargetCap {
  std::string target;
  Level cap;
};

struct Config {
  Level max_level = Level::debug;
  std::vector<TargetCap> caps;
  std::vector<Output> outputs;
};

// Replaces the whole configuration (outputs included). Called once by setup.
void install(Config config);
// Drops every output (tests).
void reset();

bool enabled(Level l, std::string_view target);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC.
std::string format_line(Level l, std::string_view target, std::string_view message);
void write(Level l, std::string_view target, std::string_view message);

}  // namespace zv::log

#define ZV_LOG(level, target, ...)                                 \
  do {                                                             \
    if (::zv::log::enabled(level, target))                         \
      ::zv::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define ZV_ERROR(target, ...) ZV_LOG(::zv::log::Level::error, target, __VA_ARGS__)
#define ZV_WARN(target, ...) ZV_LOG(::zv::log::Level::warn, target, __VA_ARGS__)
#define ZV_INFO(target, ...) ZV_LOG(::zv::log::Level::info, target, __VA_ARGS__)
#define ZV_DEBUG(target, ...) ZV_LOG(::zv::log::Level::debug, target, __VA_ARGS__)
#define ZV_TRACE(target, ...) ZV_LOG(::zv::log::Level::trace, target, __VA_ARGS__)
