// Levels 3 (MMOINFEXPORT: a patient's media list with thumbnails) and 4 (MMOEXPORT: exported
// image files), answered from the application over its loopback bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini.h"

namespace zv::vdds {

using IniEntries = std::vector<std::pair<std::string, std::string>>;
// The keys every photograph's [MMO<n>] section starts with, DATE and TIME only when known.
IniEntries media_keys(std::string_view mmoid, std::string_view prxnr, std::string_view date,
                      std::string_view time);

void export_patient_media_list(const std::filesystem::path& path, IniFile& file);
void write_media_list_answer(const std::filesystem::path& path, IniFile& file, uint64_t count,
                             int level, const std::optional<std::string>& text);

void export_selected_media(const std::filesystem::path& path, IniFile& file);
// The (number, identifier) pairs of MMOID1 … MMOID<count> that are not empty, in number order.
std::vector<std::pair<uint64_t, std::string>> read_requested_mmoids(const IniFile& file,
                                                                    uint64_t count);
void write_export_answer(const std::filesystem::path& path, IniFile& file, int level,
                         const std::optional<std::string>& text);

// The number n of a name "<prefix><n>" written in plain decimal (no sign, no leading zero), as
// the key or section that a lookup of "<prefix>" + n would find.
std::optional<uint64_t> numbered_name(std::string_view name, std::string_view prefix);
// "<private temp root>/zelvio-vdds/<kind>/<pid>-<ns since the call began>".
Result<std::filesystem::path> call_folder(const char* kind,
                                          std::chrono::steady_clock::time_point start);

}  // namespace zv::vdds
