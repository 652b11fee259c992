/*
 * Adds this program to the workstation's VDDS registry and takes it out again. Both operations
 * locate the file, load it whole, edit the document in memory and write it back once, so a failure
 * before the write leaves the file as it was. An entry under the legacy name is cleared on the way
 * in both cases. File access is set only on a registry that registration has just created; an
 * existing one is not given a new mode or group here.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "log.h"
#include "platform.h"
#include "registry.h"
#include "text.h"

#ifndef ZELVIO_VDDS_PRACTICE_GROUP
// The build may define a group name; the empty default makes set_created_file_access choose 0644.
#define ZELVIO_VDDS_PRACTICE_GROUP ""
#endif

namespace zv::vdds {

namespace {

// The keys of the program's own section, in the order they are set; "" stands for the path.
const std::pair<const char*, const char*> kProgramKeys[] = {
    {"NAME", "Zelvio"},         {"VERSION", "1.4"},       {"STAGES", "13456"},
    {"PATDATIMPORT", nullptr},  {"PATDATIMPORT_OS", "1"}, {"MMOINFEXPORT", nullptr},
    {"MMOINFEXPORT_OS", "1"},   {"MMOEXPORT", nullptr},   {"MMOEXPORT_OS", "1"},
    {"MMOVIEW", nullptr},       {"MMOVIEW_OS", "1"},      {"SUPPORTINFO", "0"},
    {"SUPPORTTHUMBNAILS", "1"}, {"SUPPORTSELECT", "0"},   {"SUPPORTNEW", "0"},
    {"SUPPORTDEPTH", "0"}};

// Registration never opens the file to every user: a file it creates is 0644, or the
// practice's group's and 0664 when the build names that group.
void set_created_file_access(const fs::path& path) {
  const std::string group = ZELVIO_VDDS_PRACTICE_GROUP;
  if (!group.empty()) {
    grant_group_access(path, group);
    return;
  }
  ::chmod(path.c_str(), 0644);
}

}  // namespace

// Failure is only logged and never returned, so a registration that is already written still
// counts as done.
void grant_group_access(const fs::path& path, const std::string& group) {
  const std::string shown = display(path.string());
  auto refused = [&](const std::string& error) {
    write_vdds_log_line("warn",
                        "accès du groupe " + group + " non posé sur " + shown + " : " + error);
  };
  // getgrnam returns null both for an unknown group and for a failed lookup. Clearing errno first
  // makes a nonzero value afterwards mean the latter.
  errno = 0;
  struct group* g = ::getgrnam(group.c_str());
  if (!g) {
    refused(errno ? errno_text(errno) : "groupe inconnu");
    return;
  }
  // The owner id of -1 leaves the owner as it is. The group is changed before the mode, and a
  // failed chown skips the chmod, so write access is never opened to the group the file had
  // before.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 ||
      ::chmod(path.c_str(), 0664) != 0) {
    refused(errno_text(errno));
    return;
  }
  write_vdds_log_line("info", "accès du groupe " + group + " posé sur " + shown);
}

// Edits the document in memory only; the caller has to write it. The [BVS] entry and the section
// are removed independently, so a half-present registration is cleared too, and true means that at
// least one of them was there.
bool remove_legacy_registration(IniFile& reg) {
  bool removed = false;
  if (auto legacy = find_bvs_entry(reg, kLegacySection).key)
    removed = reg.remove_key("BVS", *legacy);
  if (reg.remove_section(kLegacySection)) {
    write_vdds_log_line("info", std::string("ancienne section [") + kLegacySection + "] retirée");
    removed = true;
  }
  return removed;
}

Status write_vdds_registry(const IniFile& reg, const fs::path& path) {
  int err = 0;
  if (Status s = reg.write_in_place(path, &err); !s) {
    const std::string shown = display(path.string());
    // A lack of rights gets its own message because the user can cure it by running the command
    // again with higher rights; other errors pass on the system's text.
    if (err == EACCES || err == EPERM)
      return fail("accès refusé à " + shown +
                  " — relancer depuis une console ADMINISTRATEUR (sans élévation, Windows aurait "
                  "créé une copie fantôme dans VirtualStore)");
    return fail("écriture de " + shown + " : " + s.error());
  }
  return {};
}

// Can be run again at will: an existing entry keeps its NAME<n> key and the program's own keys are
// set anew.
Status register_in_vdds_registry(const std::string& exe_path) {
  auto located = locate_vdds_registry();
  if (!located) return fail(located.error());
  const fs::path path = *located;
  const std::string shown = display(path.string());
  IniFile reg;
  // Noted before the write, since afterwards the file exists in both cases.
  const bool creating = !path_exists(path);
  if (creating) {
    write_vdds_log_line("info", shown + " absent : création");
  } else {
    auto loaded = IniFile::load(path);
    // Stopping here keeps a registry that cannot be read from being replaced by one that holds
    // this program alone.
    if (!loaded) return fail("lecture de " + shown + " : " + loaded.error());
    reg = std::move(loaded).value();
  }
  // Goes before the search for a number, so that a freed one can be used again: with NAME1 for
  // another program and NAME2 for the legacy entry, the highest is then 1 and the new key is
  // NAME2.
  remove_legacy_registration(reg);
  const BvsEntry entry = find_bvs_entry(reg, kProgramSection);
  // A new entry goes after the highest number and not into a gap: NAME1 and NAME4 lead to NAME5.
  // The sum is taken in 64 bits so that it cannot wrap to 0.
  const std::string key =
      entry.key.value_or("NAME" + std::to_string(static_cast<uint64_t>(entry.max) + 1));
  reg.set("BVS", key, kProgramSection);
  // The null entries of kProgramKeys receive exe_path, so all four module keys start this same
  // program.
  for (const auto& [k, v] : kProgramKeys) reg.set(kProgramSection, k, v ? v : exe_path);
  if (Status s = write_vdds_registry(reg, path); !s) return s;
  if (creating) set_created_file_access(path);
  write_vdds_log_line("info", std::string("enregistré : [") + kProgramSection + "] via [BVS] " +
                                  key + ", PATDATIMPORT=" + exe_path);
  if (auto shadow = virtualstore_shadow_path())
    write_vdds_log_line("warn", "ATTENTION : copie fantôme " + display(shadow->string()) +
                                    " présente — un enregistrement antérieur a été fait sans "
                                    "élévation ; la supprimer pour éviter toute confusion");
  return {};
}

// Having nothing to remove is a success, whether the file is absent or merely holds no entry of
// this program.
Status unregister_from_vdds_registry() {
  auto located = locate_vdds_registry();
  if (!located) return fail(located.error());
  const fs::path path = *located;
  const std::string shown = display(path.string());
  if (!path_exists(path)) {
    write_vdds_log_line("info", shown + " absent : rien à retirer");
    return {};
  }
  auto loaded = IniFile::load(path);
  if (!loaded) return fail("lecture de " + shown + " : " + loaded.error());
  IniFile reg = std::move(loaded).value();
  const auto key = find_bvs_entry(reg, kProgramSection).key;
  bool removed = remove_legacy_registration(reg);
  // Each removal is tried whatever the others found, so an entry without its section, or a section
  // without its entry, still goes.
  if (key && reg.remove_key("BVS", *key)) removed = true;
  if (reg.remove_section(kProgramSection)) removed = true;
  // Without a change the file is not rewritten, so no write access is needed.
  if (!removed) {
    write_vdds_log_line("info", "aucune entrée Zelvio dans " + shown);
    return {};
  }
  if (Status s = write_vdds_registry(reg, path); !s) return s;
  write_vdds_log_line("info", "désenregistré de " + shown);
  return {};
}

}  // namespace zv::vdds
