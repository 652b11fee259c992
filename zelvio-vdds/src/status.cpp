/*
 * Prints what the VDDS registry on this machine says, line by line through the log writer.
 * print_integration_status locates and loads the registry, then hands the same IniFile to the
 * report on the program's own registration, to the list of other imaging programs and to the
 * report on practice programs. A registry that cannot be located or loaded ends the run with an
 * error, while a path that does not exist is an ordinary finding. The VirtualStore check and the
 * journal path follow in both remaining cases.
 */
#include "log.h"
#include "platform.h"
#include "registry.h"
#include "text.h"
#include "transfer.h"

namespace zv::vdds {

namespace {

// Keys whose values may be printed. Any other key of a practice program's section is listed by
// name only, so a key added here also puts its value into the output.
const char* const kKnownPracticeKeys[] = {"NAME",
                                          "VERSION",
                                          "STAGES",
                                          "MMOINFIMPORT",
                                          "MMOINFIMPORT_OS",
                                          "MMOINFIMPORT_EVENT",
                                          "WANTTHUMBNAILS",
                                          "THUMBNAILSX",
                                          "THUMBNAILSY",
                                          "DIRECTIMAGEIMPORT",
                                          "COLORDEPTH",
                                          "GRAYSCALE",
                                          "IDEXPORT",
                                          "IDEXPORT_OS",
                                          "IDEXPORT_EVENT"};

void out(const std::string& line) { write_vdds_log_line("out", line); }

bool is_known_practice_key(std::string_view key) {
  for (const char* k : kKnownPracticeKeys) {
    // The case of A-Z does not matter, so a section that spells a key "Name" still has its value
    // shown.
    if (ascii_ieq(key, k)) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& items) {
  std::string s;
  // The separator depends on the text so far, not on the position.
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// The answer is "oui" as soon as MMOINFIMPORT has a value. A module whose file is missing only
// changes the text in parentheses.
std::string level6_verdict(const IniFile& reg, const std::string& name) {
  auto module = trimmed_value(reg, name, "MMOINFIMPORT");
  if (!module) return "non (pas de module MMOINFIMPORT)";
  // An absent key is an empty optional, which never equals "1", so it counts as announcement only.
  const std::string mode = trimmed_value(reg, name, "DIRECTIMAGEIMPORT") == "1"
                               ? "image jointe acceptée"
                               : "annonce seule, image à venir chercher";
  return "oui, " + mode + " (module " + (is_file(*module) ? "présent" : "INTROUVABLE") + ")";
}

void report_registration(const IniFile& reg) {
  const std::string self = kProgramSection;
  if (auto key = find_bvs_entry(reg, self).key)
    out("  [BVS] " + *key + "=" + self);
  else
    out("  [BVS] : Zelvio NON référencé");
  const auto entries = reg.entries(self);
  // Without entries there is no PATDATIMPORT module to look up either, so the report ends here.
  if (entries.empty()) {
    out("  [" + self + "] : section absente");
    return;
  }
  for (const auto& [k, v] : entries) out("  [" + self + "] " + k + "=" + v);
  if (auto module = reg.get(self, "PATDATIMPORT"))
    out(std::string("  module PATDATIMPORT ") + (is_file(*module) ? "présent ✓" : "INTROUVABLE ✗"));
}

void report_practice_programs(const IniFile& reg) {
  const auto names = list_practice_programs(reg);
  if (names.empty()) {
    out("  logiciels de gestion déclarés ([PVS]) : aucun");
    return;
  }
  if (auto id = trimmed_value(reg, "PVS", "IDSERVER")) out("  [PVS] IDSERVER=" + *id);
  for (const auto& name : names) {
    const std::string head =
        "  logiciel de gestion [" + name + "] (jeton " + map_pvs_to_system_token(name) + ")";
    // [PVS] can name a program that has no section of its own. It gets one line, and the loop goes
    // on with the next program.
    if (!reg.has_section(name)) {
      out(head + " : section absente");
      continue;
    }
    out(head);
    // Unlisted keys are gathered so that their names come out together after the known ones,
    // without their values.
    std::vector<std::string> others;
    for (const auto& [k, v] : reg.entries(name)) {
      if (is_known_practice_key(k))
        out("    " + k + "=" + v);
      else
        others.push_back(k);
    }
    if (!others.empty()) out("    autres clés (valeurs non relevées) : " + join(others));
    out("    → envoi d'images vers ce logiciel (niveau 6) : " + level6_verdict(reg, name));
    if (trimmed_value(reg, name, "IDEXPORT"))
      out("    → recherche de fiche patient (niveau 7, IDEXPORT) : déclarée");
  }
}

}  // namespace

Status print_integration_status() {
  auto located = locate_vdds_registry();
  if (!located) return fail(located.error());
  const fs::path path = *located;
  out("Registre VDDS : " + display(path.string()));
  // Absence is not a failure: the function still returns success after the closing lines.
  if (!path_exists(path)) {
    out("  → absent : aucun logiciel d'imagerie VDDS sur ce poste, Zelvio non enregistré");
  } else {
    auto reg = IniFile::load(path);
    if (!reg) return fail(reg.error());
    report_registration(*reg);
    if (auto others = other_imaging_programs(*reg); !others.empty())
      out("  autres logiciels d'imagerie déclarés : " + join(others));
    report_practice_programs(*reg);
  }
  if (auto shadow = virtualstore_shadow_path())
    out("  ⚠ copie fantôme VirtualStore : " + display(shadow->string()) + " (à supprimer)");
  else
    out("  pas de copie VirtualStore ✓");
  out("\nJournal : " + display(vdds_log_path().string()));
  return {};
}

}  // namespace zv::vdds
