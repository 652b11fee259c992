/*
 * Finds the VDDS registry file and answers questions about a loaded copy of it. The path is worked
 * out anew on each call, and a test registry named by the environment takes precedence over the
 * system one. The lookups work on an IniFile that the caller has loaded and never change it, while
 * the two loading functions differ in how they treat a file that does not exist.
 */
#include "registry.h"

#include "log.h"
#include "platform.h"
#include "text.h"

namespace zv::vdds {

std::optional<fs::path> test_registry_path() {
  auto v = env_text("ZELVIO_VDDS_INI");
  // A blank value counts as unset, so it cannot turn the registry path into an empty one.
  if (!v || trim(*v).empty()) return std::nullopt;
  return fs::path(*v);
}

Result<fs::path> locate_vdds_registry() {
  if (auto test = test_registry_path()) {
    write_vdds_log_line("warn",
                        "ZELVIO_VDDS_INI posé : registre de test " + display(test->string()));
    return *test;
  }
  const fs::path dir = registry_dir();
  // An empty folder is how registry_dir shows failure; joined as it is, it would give a path
  // relative to the working folder.
  if (dir.empty()) return fail("GetSystemWindowsDirectory a échoué");
  return dir / "VDDS_MMI.INI";
}

std::optional<fs::path> virtualstore_shadow_path() {
  auto base = user_data_base();
  if (!base) return std::nullopt;
  const fs::path p = *base / "VirtualStore" / "Windows" / "VDDS_MMI.INI";
  if (is_file(p)) return p;
  return std::nullopt;
}

std::optional<uint32_t> entry_number(std::string_view key) {
  // At least one character must follow the prefix, whose case is ignored: "name12" gives 12, while
  // "NAME" alone gives none.
  if (key.size() < 5 || !ascii_ieq(key.substr(0, 4), "NAME")) return std::nullopt;
  return parse_u32(key.substr(4));
}

// The highest number covers the entries of all programs, because registration takes the one after
// it for a new key. With NAME1 and NAME3 taken by others, key is empty and max is 3. Keys that are
// not NAME<n> count for neither.
BvsEntry find_bvs_entry(const IniFile& reg, std::string_view program) {
  BvsEntry out;
  for (const auto& [key, value] : reg.entries("BVS")) {
    auto n = entry_number(key);
    if (!n) continue;
    if (*n > out.max) out.max = *n;
    if (ascii_ieq(trim(value), program)) out.key = key;
  }
  return out;
}

// The names come trimmed and in the order in which the document yields them; blank entries are
// dropped and duplicates kept.
std::vector<std::string> list_practice_programs(const IniFile& reg) {
  std::vector<std::string> out;
  for (const auto& [key, value] : reg.entries("PVS")) {
    if (entry_number(key) && !trim(value).empty()) out.push_back(trim(value));
  }
  return out;
}

std::vector<std::string> other_imaging_programs(const IniFile& reg) {
  std::vector<std::string> out;
  for (const auto& [key, value] : reg.entries("BVS")) {
    if (!ascii_ieq(value, kProgramSection)) out.push_back(value);
  }
  return out;
}

// Treats an absent key and a blank value alike, so callers have one case to test.
std::optional<std::string> trimmed_value(const IniFile& reg, std::string_view section,
                                         std::string_view key) {
  auto v = reg.get(section, key);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Strips every quote at both ends, not just one pair, and leaves those inside alone. The value
// "mod.exe" in quotes gives mod.exe, spaces between the quotes are kept, and a blank value or one
// made of quotes alone gives none.
std::optional<std::string> unquoted_value(const IniFile& reg, std::string_view section,
                                          std::string_view key) {
  auto v = reg.get(section, key);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  size_t b = 0, e = t.size();
  while (b < e && t[b] == '"') ++b;
  while (e > b && t[e - 1] == '"') --e;
  if (b == e) return std::nullopt;
  return t.substr(b, e - b);
}

// Needs both halves of a registration: the [BVS] entry, and the path in the program's own section.
// The path is returned as stored, and whether a file lies there is not checked. A missing registry
// file is an error here.
Result<std::string> registered_module_path() {
  auto path = locate_vdds_registry();
  if (!path) return fail(path.error());
  const std::string shown = display(path->string());
  auto reg = IniFile::load(*path);
  if (!reg) return fail("lecture de " + shown + " : " + reg.error());
  if (!find_bvs_entry(*reg, kProgramSection).key)
    return fail("[BVS] de " + shown + " ne référence pas " + kProgramSection +
                " : lancez d'abord zelvio-vdds --register");
  auto v = reg->get(kProgramSection, "PATDATIMPORT");
  if (!v) return fail(std::string("[") + kProgramSection + "] sans PATDATIMPORT dans " + shown);
  return *v;
}

Result<IniFile> load_vdds_registry() {
  auto path = locate_vdds_registry();
  if (!path) return fail(path.error());
  // A workstation without a registry is not an error: the caller gets an empty document, and a
  // push then reports the practice program as not registered.
  if (!path_exists(*path)) return IniFile{};
  auto reg = IniFile::load(*path);
  if (!reg) return fail("lecture de " + display(path->string()) + " : " + reg.error());
  return reg;
}

}  // namespace zv::vdds
