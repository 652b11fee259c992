// A stand-in for a practice program's import module, for tests of level 6 without practice
// software: it checks the exchange file against the rules a push must follow, records what it
// got beside it, takes the announced files and answers as a practice program does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini.h"
#include "result.h"

namespace zv::vdds {

struct ReceivedImage {
  std::string mmoid;
  bool deleted = false;
  bool thumbnail = false;
  bool image = false;
  bool activate = false;
};

struct Received {
  std::string pvs;
  std::string bvs;
  std::string patid;
  std::string prxnr;
  std::vector<ReceivedImage> images;
};

// The mode: "erreur" refuses, "muet" stays silent, anything else checks and records.
void run_fake_practice_software(const std::filesystem::path& path, IniFile& file,
                                const std::string& mode);
void answer_fake_exchange(const std::filesystem::path& path, IniFile& file, int level,
                          const std::optional<std::string>& text);
std::filesystem::path fake_record_path(const std::filesystem::path& exchange);
std::string received_json(const Received& r);
Result<Received> parse_received(std::string_view bytes);

}  // namespace zv::vdds
