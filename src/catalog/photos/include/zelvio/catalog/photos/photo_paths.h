// Where a catalogue keeps a session's files and how stored path texts become paths and back.
// Every subsystem that builds or reads a photo path uses these rules.
//
// Layout: media/patients/<patientId>/sessions/<sessionId>/{raw,proxy,thumbs} under the root.
// Stored paths are relative to the root with '/' separators (media/patients/P/sessions/S/raw/F),
// or absolute for a file outside the root. Patient and session ids become folder names
// unchanged, so they must be one plain path component each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

namespace fs = std::filesystem;

class CatalogManager;

// The session's folders; nothing is checked or created. Callers pass plain ids.
fs::path session_dir(const CatalogManager& m, const std::string& patient_id,
                     const std::string& session_id);
fs::path session_raw_dir(const CatalogManager& m, const std::string& patient_id,
                         const std::string& session_id);
fs::path session_proxy_dir(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id);
fs::path session_thumbs_dir(const CatalogManager& m, const std::string& patient_id,
                            const std::string& session_id);

// Creates raw, then proxy, then thumbs with their missing parents; an existing folder is fine.
// Refuses ids that are not one plain path component before creating anything ("Identifiant de
// dossier invalide : p/s"); otherwise the first failure is the system's text
// ("Not a directory (os error 20)") and the folders made before it stay. The caller holds the lock.
Status ensure_session_dirs(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id);

// The first photo with this content hash, other than `except_photo_id`, whose resolved
// raw_path names an existing regular file (trashed photos included, rows in SQLite's order), or
// none. The state's form holds the lock through the file checks and fails with kPoisonedLock,
// "Aucun catalogue ouvert." or the database's text; the manager's form, called under the lock,
// with the database's text.
Result<std::optional<fs::path>> find_raw_path_by_content_hash(
    CatalogState& state, const std::string& hash, const std::string& except_photo_id = "");
Result<std::optional<fs::path>> find_raw_path_by_content_hash(
    CatalogManager& m, const std::string& hash, const std::string& except_photo_id = "");
// Its statement (?1 the hash, ?2 the photo left out), which an index of the catalogue serves.
extern const char* const kPhotosByContentHash;

}  // namespace zv::catalog
