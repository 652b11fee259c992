/*
 * Holds the process-wide log configuration and passes formatted lines to its outputs. Callers ask
 * enabled before write, since write itself checks neither level nor caps. install replaces the
 * whole configuration under the exclusive lock, while enabled and write share the lock and can run
 * side by side.
 */
#include "zelvio/core/log.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "zelvio/core/log_text.h"
#include "zelvio/core/time.h"

namespace zv::log {
namespace {

struct State {
  std::shared_mutex m;
  Config config;
};
// Built at first use, so logging also works while other static objects are being constructed.
State& state() {
  static State s;
  return s;
}
// Lets the common case (no output installed, or a trace line) skip the lock.
std::atomic<int> g_max_level{-1};

// An entry covers its own target and those below it: "net" matches "net" and "net::http" but not
// "network".
bool target_matches(std::string_view target, std::string_view entry) {
  if (target.size() < entry.size() || target.compare(0, entry.size(), entry) != 0) return false;
  return target.size() == entry.size() || target.compare(entry.size(), 2, "::") == 0;
}

}  // namespace

const char* level_word(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

int level_number(Level l) { return 5 - static_cast<int>(l); }

void install(Config config) {
  auto& s = state();
  std::unique_lock lock(s.m);
  // With no outputs the bound drops to -1, so enabled can answer without the lock.
  g_max_level = config.outputs.empty() ? -1 : static_cast<int>(config.max_level);
  s.config = std::move(config);
}

void reset() { install(Config{}); }

bool enabled(Level l, std::string_view target) {
  // A relaxed read may miss an install running at the same moment; the configuration itself is
  // read under the lock.
  if (static_cast<int>(l) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  std::shared_lock lock(s.m);
  // The strictest matching cap decides, and a cap cannot raise a target above the general maximum.
  for (const auto& c : s.config.caps)
    if (target_matches(target, c.target) && l > c.cap) return false;
  return true;
}

std::string format_line(Level l, std::string_view target, std::string_view message) {
  auto f = utc_fields(std::chrono::system_clock::now());
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", f.year, f.month, f.day,
                     f.hour, f.minute, f.second, target, level_word(l), message);
}

// Outputs run while the shared lock is held, so an output must not call install or reset, which
// wait for the exclusive one.
void write(Level l, std::string_view target, std::string_view message) {
  auto& s = state();
  std::shared_lock lock(s.m);
  if (s.config.outputs.empty()) return;
  const std::string line = format_line(l, target, message);
  for (const auto& out : s.config.outputs) out(l, target, line);
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04X}", unsigned(c));
    }
  }
  return out;
}

}  // namespace zv::log
