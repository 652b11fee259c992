/*
 * Builds the folder paths of a session from the catalogue's media path, and finds a stored
 * original by its content hash. The folder functions keep no layout of their own: each hands the
 * configured media_path to the shared session-folder helpers, so code holding a CatalogManager and
 * code holding only the media path agree. The hash lookup has two forms, one for callers that
 * already hold the manager, and one that takes the catalogue lock and then calls the first.
 */
#include "zelvio/catalog/photos/photo_paths.h"

#include <system_error>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"

namespace zv::catalog {

fs::path session_dir(const CatalogManager& m, const std::string& patient_id,
                     const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id);
}

fs::path session_raw_dir(const CatalogManager& m, const std::string& patient_id,
                         const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Raw);
}

fs::path session_proxy_dir(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Proxy);
}

fs::path session_thumbs_dir(const CatalogManager& m, const std::string& patient_id,
                            const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Thumbs);
}

Status ensure_session_dirs(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id) {
  return create_session_folders(m.config.media_path, patient_id, session_id);
}

// ?2 leaves out the photo being asked about, which would otherwise match its own hash. Rows with a
// NULL or empty raw_path are dropped here, so the reader can take column 0 as a plain string.
const char* const kPhotosByContentHash =
    "SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND id <> ?2 AND raw_path IS NOT "
    "NULL AND raw_path <> ''";

Result<std::optional<fs::path>> find_raw_path_by_content_hash(CatalogManager& m,
                                                              const std::string& hash,
                                                              const std::string& except_photo_id) {
  ZV_TRY(auto stored, m.conn.query_all(kPhotosByContentHash, {hash, except_photo_id},
                                       [](const sql::Row& r) { return r.get<std::string>(0); }));
  // Several rows may carry the hash and some may name a file that is gone, so each is tried until
  // one is a regular file. The query sets no order, so which of several copies is returned is not
  // fixed.
  for (const auto& s : stored) {
    const fs::path p = resolve_catalog_path(m.config.root_path, s);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return std::optional<fs::path>(p);
  }
  // No match is a success with an empty optional; an error means that the query itself failed.
  return std::optional<fs::path>();
}

Result<std::optional<fs::path>> find_raw_path_by_content_hash(CatalogState& state,
                                                              const std::string& hash,
                                                              const std::string& except_photo_id) {
  ZV_TRY(auto guard, state.inner.lock());
  // The guard lives until the return, so the query and the disk checks both run under the
  // catalogue lock.
  if (!*guard) return fail("Aucun catalogue ouvert.");
  return find_raw_path_by_content_hash(**guard, hash, except_photo_id);
}

}  // namespace zv::catalog
