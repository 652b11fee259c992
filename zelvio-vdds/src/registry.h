// The workstation's VDDS registry file (VDDS_MMI.INI, or the test registry of ZELVIO_VDDS_INI):
// where it lies, what the other roads read from it, registration in it, the status report and
// the list of practice programs it declares.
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

inline constexpr const char* kProgramSection = "ZELVIO";
inline constexpr const char* kLegacySection = "ZELVIO_ZELVIO";

std::optional<std::filesystem::path> test_registry_path();
// The path, logging a warning when it is a test registry. Existence is not checked.
Result<std::filesystem::path> locate_vdds_registry();
// The stale per-user copy that file virtualisation would have made, when one exists.
std::optional<std::filesystem::path> virtualstore_shadow_path();

// The number of a NAME<n> key ("NAME", an optional "+", decimal digits fitting 32 bits).
std::optional<uint32_t> entry_number(std::string_view key);
struct BvsEntry {
  std::optional<std::string> key;  // the last NAME<n> entry naming the program, as written
  uint32_t max = 0;                // the highest NAME<n> number in [BVS]
};
BvsEntry find_bvs_entry(const IniFile& reg, std::string_view program);
std::vector<std::string> list_practice_programs(const IniFile& reg);
std::vector<std::string> other_imaging_programs(const IniFile& reg);
std::optional<std::string> trimmed_value(const IniFile& reg, std::string_view section,
                                         std::string_view key);
std::optional<std::string> unquoted_value(const IniFile& reg, std::string_view section,
                                          std::string_view key);
Result<std::string> registered_module_path();
// An empty document when the file does not exist.
Result<IniFile> load_vdds_registry();

// --register and --unregister.
Status register_in_vdds_registry(const std::string& exe_path);
Status unregister_from_vdds_registry();
bool remove_legacy_registration(IniFile& reg);
Status write_vdds_registry(const IniFile& reg, const std::filesystem::path& path);
// Gives a newly created registry file to the practice's group, writable by it (0664).
void grant_group_access(const std::filesystem::path& path, const std::string& group);

// --status: the report, one "out" line each.
Status print_integration_status();

struct Target {
  std::string section;
  std::string token;
  std::string name;
  std::string stages;
  bool hasImport = false;
  bool modulePresent = false;
  bool directImage = false;
  bool wantThumbnails = false;
  std::optional<uint32_t> thumbX;
  std::optional<uint32_t> thumbY;
};
Target describe_practice_program(const IniFile& reg, std::string_view name);
std::vector<Target> collect_targets(const IniFile& reg, const std::vector<std::string>& names);
// The target list file: two-space indentation, LF line breaks, no final line break.
std::string targets_json(const std::vector<Target>& targets);
int run_targets_command(const std::vector<std::string>& args);

}  // namespace zv::vdds
