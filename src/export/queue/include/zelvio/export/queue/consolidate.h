// The export folder of a patient following a change of the patient's name: renamed, or merged
// file by file into an existing folder of the new name; a dry run only reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::export_queue {

struct ConsolidateExportParams {
  std::string patient_id;
  std::optional<std::string> old_prenom;
  std::optional<std::string> old_nom;
  std::string export_root;
  bool dry_run = false;

  static Result<ConsolidateExportParams> from_json(const json& j);
};

struct ConsolidateExportResult {
  std::string status;  // nothing, unsafe_name, shared_old_name, shared_new_name, would_move,
                       // would_merge, moved, merged
  std::optional<std::string> old_dir;
  std::optional<std::string> new_dir;
  std::uint64_t moved_files = 0;

  ordered_json to_json() const;
};

// Reads the patients under the catalogue lock, then works on the file system without it.
// "poisoned lock: …", "Catalogue non ouvert", "Patient introuvable: …", "Renommage … -> …: …",
// or the messages of merge_export_dirs.
Result<ConsolidateExportResult> consolidate_export_dir(catalog::CatalogState& state,
                                                       const ConsolidateExportParams& params);

// Moves every entry of `from` into `to` (created with its parents); a name already taken gets
// "stem (n).ext". Folders are merged recursively; a symbolic link is moved as an entry, never
// followed. Answers the number of files moved. "Création du dossier …: …", "Lecture de …: …",
// "Copie … -> …: …".
Result<std::uint64_t> merge_export_dirs(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Refuses "", ".", "..", "inconnu" and names holding "/", "\" or ":".
bool is_safe_folder_name(const std::string& name);
// Equal after full Unicode lower-casing.
bool same_name_ignoring_case(const std::string& a, const std::string& b);

}  // namespace zv::export_queue
