// Level 6: images of one patient pushed to a practice program's import module through an
// exchange file, and the "push" command that reads the application's request and writes the
// outcome beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini.h"
#include "result.h"

namespace zv::vdds {

struct Item {
  std::string mmoid;
  bool deleted = false;
  std::string date;
  std::string time;
  std::optional<std::string> comment;
  std::optional<std::string> thumbnail;
  std::optional<std::string> image;
  bool activate = false;
};

struct Request {
  std::string pvs;
  std::string patid;
  std::optional<std::string> prxnr;
  std::vector<Item> items;
  std::optional<uint64_t> timeoutMs;
  std::optional<std::string> result;
};

struct Outcome {
  bool ok = false;
  bool timedOut = false;
  std::optional<uint32_t> errorlevel;
  std::optional<std::string> errortext;
  std::optional<std::string> message;
  uint64_t count = 0;
  uint64_t durationMs = 0;
};

// Never fails: every problem is an Outcome with its message.
Outcome push_to_pvs_module(const Request& request, const std::filesystem::path& folder);
std::optional<uint32_t> read_answer_errorlevel(const IniFile& answer);
std::filesystem::path push_exchange_path(const std::filesystem::path& folder);

Result<Request> parse_push_request(std::string_view bytes);
// Two-space indentation, keys in a fixed order, no final line break.
std::string outcome_json(const Outcome& o);
int run_push_command(const std::vector<std::string>& args);

}  // namespace zv::vdds
