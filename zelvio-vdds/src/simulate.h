// The simulator of the practice software side: it writes a stage's exchange file, runs the
// module under test on it (by default this program as registered), checks the answer and
// prints a report ending with its verdict. Stage 6 pushes to a fake practice program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_pvs.h"
#include "ini.h"
#include "result.h"

namespace zv::vdds {

struct SimulationOptions {
  std::string patid = "4711";
  std::string lastname = "Bühl-Çérac";
  std::string firstname = "Honorine";
  std::optional<std::string> birthday = std::string("19851224");
  std::string pvs = "SIMULATEUR";
  std::optional<std::string> prxnr;
  bool info = false;
  std::vector<std::string> mmoids;
  std::string date;
  bool thumbnails = true;
  std::optional<std::string> exe;
  std::optional<std::string> dir;
  bool keep = false;
  uint64_t timeout_ms = 10000;
  uint8_t stage = 1;
  bool direct = false;
  std::string fake = "ok";
  uint64_t count = 2;
};

struct SimulationContext {
  std::filesystem::path module;
  std::filesystem::path folder;
  uint64_t limit_ms = 0;
  bool keep = false;
};

struct ModuleRun {
  IniFile answer;
  std::optional<std::chrono::milliseconds> ready_after;
  std::optional<int> exit_code;
};

// The options with the default time limit applied.
Result<SimulationOptions> parse_simulation_options(const std::vector<std::string>& words);
int run_simulation(const std::vector<std::string>& words);
Result<ModuleRun> run_module_until_ready(const SimulationContext& ctx,
                                         const std::filesystem::path& exchange,
                                         const std::string& section);
Result<bool> simulate_push(const SimulationOptions& o);
std::string mmoid_from_text(std::string_view text);
bool simulator_listed_in_pvs(const std::vector<std::pair<std::string, std::string>>& entries);
bool received_matches_request(const SimulationOptions& o, const Received& r);

}  // namespace zv::vdds
