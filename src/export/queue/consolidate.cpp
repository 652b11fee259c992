/*
 * Moves a patient's export folder to a new name after the patient was renamed. The old name comes
 * from the parameters, the new one from the catalogue, so the rename must already be stored there.
 * Names, sharing with other patients and folders are checked first, and each refusal is a status,
 * not an error. The folder is then renamed whole, or merged entry by entry when the target exists
 * or the rename fails. A dry run stops before the disk is changed.
 */
#include "zelvio/export/queue/consolidate.h"

#include <system_error>

#include "common.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/recovery.h"
#include "zelvio/core/log.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/export/records/input_reader.h"

namespace zv::export_queue {

using export_records::field;
using export_records::FieldSpec;
using export_records::read_input;
namespace {

// For outcomes reached without touching a folder; both paths become null in the JSON.
ConsolidateExportResult status_only(const char* s) { return {s, std::nullopt, std::nullopt, 0}; }

std::string path_text(const fs::path& p) { return p.string(); }

bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

Result<ConsolidateExportParams> ConsolidateExportParams::from_json(const json& j) {
  using R = ConsolidateExportParams;
  static const FieldSpec<R> fields[] = {
      field<&R::patient_id>("patientId", true), field<&R::old_prenom>("oldPrenom"),
      field<&R::old_nom>("oldNom"), field<&R::export_root>("exportRoot", true),
      field<&R::dry_run>("dryRun", true)};
  return read_input(j, "struct ConsolidateExportParams", fields);
}

ordered_json ConsolidateExportResult::to_json() const {
  ordered_json j;
  j["status"] = status;
  j["oldDir"] = old_dir ? ordered_json(*old_dir) : nullptr;
  j["newDir"] = new_dir ? ordered_json(*new_dir) : nullptr;
  j["movedFiles"] = moved_files;
  return j;
}

// The name is joined to the export root, so an empty one would mean the root itself, ".." its
// parent, and a separator another folder. "inconnu" is refused as well.
bool is_safe_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name == "inconnu") return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

// Names differing only in case can be one and the same folder on a case-insensitive file system.
bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  return catalog::to_lower_unicode(a) == catalog::to_lower_unicode(b);
}

// Empties one folder into another, descending into subfolders. The count covers files and links,
// not folders. After a failure, entries already moved stay in the target.
Result<std::uint64_t> merge_export_dirs(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail("Création du dossier " + path_text(to) + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return fail("Lecture de " + path_text(from) + ": " + ec.message());
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Lecture de " + path_text(from) + ": " + ec.message());
    const fs::path source = it->path();
    fs::path target = to / source.filename();
    // A link is an entry like a file: following it could empty a folder elsewhere or loop.
    if (is_dir_no_follow(source)) {
      ZV_TRY(std::uint64_t n, merge_export_dirs(source, target));
      count += n;
      continue;
    }
    // A rename can replace an existing file, so the target name is passed through
    // find_free_export_path first.
    target = find_free_export_path(target);
    fs::rename(source, target, ec);
    if (ec) {
      ec.clear();
      // A rename cannot cross file systems; copying and then removing can. Links are copied as
      // links, not as the files they point to.
      fs::copy(source, target, fs::copy_options::copy_symlinks, ec);
      if (ec)
        return fail("Copie " + path_text(source) + " -> " + path_text(target) + ": " +
                    ec.message());
      std::error_code ignored;
      fs::remove(source, ignored);
    }
    ++count;
  }
  std::error_code ignored;
  fs::remove(from, ignored);  // only when empty
  return count;
}

Result<ConsolidateExportResult> consolidate_export_dir(catalog::CatalogState& state,
                                                       const ConsolidateExportParams& p) {
  const std::string old_name = catalog::format_patient_name(p.old_prenom, p.old_nom);
  std::string new_name;
  bool shares_old = false, shares_new = false;
  {
    // The guard lives only in this block, so the catalogue is not locked during the slow work on
    // disk.
    auto g = catalog::lock_open_catalog(state);
    if (!g) return std::move(g).take_error();
    sql::Db& db = (**g)->conn;
    auto row = db.query_row("SELECT prenom, nom FROM patients WHERE id = ?1", {p.patient_id},
                            [](const sql::Row& r) -> Result<std::string> {
                              ZV_TRY(auto prenom, r.get<std::optional<std::string>>(0));
                              ZV_TRY(auto nom, r.get<std::optional<std::string>>(1));
                              return catalog::format_patient_name(prenom, nom);
                            });
    if (!row) return fail("Patient introuvable: " + row.error());
    new_name = *row;
    // Looks for other patients whose folder name equals the old or the new one, ignoring case.
    auto st = db.prepare("SELECT prenom, nom FROM patients WHERE id != ?1");
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind(1, p.patient_id); !b) return std::move(b).take_error();
    while (true) {
      auto has = st->step();
      if (!has || !*has) break;
      auto prenom = st->row().get<std::optional<std::string>>(0);
      auto nom = st->row().get<std::optional<std::string>>(1);
      if (!prenom || !nom) continue;
      const std::string other = catalog::format_patient_name(*prenom, *nom);
      shares_old = shares_old || same_name_ignoring_case(other, old_name);
      shares_new = shares_new || same_name_ignoring_case(other, new_name);
    }
  }
  if (old_name == new_name) return status_only("nothing");
  if (!is_safe_folder_name(old_name) || !is_safe_folder_name(new_name))
    return status_only("unsafe_name");
  if (catalog::trim_unicode(p.export_root).empty()) return status_only("nothing");
  const fs::path root(p.export_root);
  std::error_code ec;
  // With the error code overload, an unreachable root answers "nothing" instead of throwing.
  if (!fs::is_directory(root, ec)) return status_only("nothing");
  const fs::path old_dir = root / old_name, new_dir = root / new_name;
  if (!fs::is_directory(old_dir, ec)) return status_only("nothing");
  // The old folder may also hold the exports of a namesake, so it stays where it is.
  if (shares_old) return status_only("shared_old_name");
  auto result = [&](const char* s, std::uint64_t n) {
    return ConsolidateExportResult{s, path_text(old_dir), path_text(new_dir), n};
  };
  // Must come before the test for an existing target: from "Dupont" to "DUPONT", a
  // case-insensitive file system would report the new folder as present, and the folder would be
  // merged into itself.
  if (same_name_ignoring_case(old_name, new_name)) {
    if (p.dry_run) return result("would_move", 0);
    fs::rename(old_dir, new_dir, ec);
    if (ec)
      return fail("Renommage " + path_text(old_dir) + " -> " + path_text(new_dir) + ": " +
                  ec.message());
    return result("moved", 0);
  }
  const bool new_exists = fs::is_directory(new_dir, ec);
  if (p.dry_run) {
    // A shared new name is reported by the dry run only; a real run carries on.
    if (shares_new) return result("shared_new_name", 0);
    return result(new_exists ? "would_merge" : "would_move", 0);
  }
  if (new_exists) {
    ZV_TRY(std::uint64_t n, merge_export_dirs(old_dir, new_dir));
    ZV_INFO(kLogTarget, "[Consolidate] Exports fusionnés ({} fichiers, patient {})", n,
            p.patient_id);
    return result("merged", n);
  }
  // A whole-folder rename counts no files, so "moved" comes with 0 here, but with the number of
  // entries when the fallback below did the work.
  fs::rename(old_dir, new_dir, ec);
  if (!ec) {
    ZV_INFO(kLogTarget, "[Consolidate] Dossier d'export déplacé (patient {})", p.patient_id);
    return result("moved", 0);
  }
  ZV_TRY(std::uint64_t n, merge_export_dirs(old_dir, new_dir));
  return result("moved", n);
}

}  // namespace zv::export_queue
