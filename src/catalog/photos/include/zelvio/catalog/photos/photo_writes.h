// The writes other subsystems make to a photo's row, each one statement (or two that belong
// together) on the caller's connection; the caller holds the catalogue lock. A failure is the
// database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// A photo the import files: paths relative to the catalogue root, the proxy's digest, the
// original's name, type, size and dimensions, its EXIF, and its duplicate mark. It enters
// with pick status and sync status "pending" and rating 0.
struct NewPhotoRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> raw_path;
  std::string proxy_path;
  std::string thumb_path;
  std::string sha256_proxy;
  std::string original_filename;
  std::string mime_type;
  std::int64_t byte_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::int64_t> original_width;
  std::optional<std::int64_t> original_height;
  std::int64_t orientation = 1;
  std::optional<std::string> captured_at_exif;
  std::optional<std::string> exif_json;
  bool is_duplicate = false;
  std::optional<std::string> duplicate_of;
  std::optional<std::string> raw_content_hash;
};
Status insert_photo(sql::Db& db, const NewPhotoRow& row);

// The file name of the photo's cached thumbnail.
Status set_cached_thumbnail_path(sql::Db& db, const std::string& photo_id, const std::string& name);

// Files the photo on the scenario step, taking the step from any other photo of the session.
Status file_photo_on_step(sql::Db& db, const std::string& session_id, const std::string& step_id,
                          const std::string& photo_id);

// The photo's practice-software delivery map as stored (nothing clears it).
Status set_pvs_sent(sql::Db& db, const std::string& photo_id,
                    const std::optional<std::string>& encoded);

// The edit history's cursor of the photo.
Status set_current_sequence(sql::Db& db, const std::string& photo_id, std::int64_t sequence);

// Received files: the original's path, and the proxy's and thumbnail's where given (an empty
// text keeps the stored one); updated_at is left as it was.
Status set_received_media_paths(sql::Db& db, const std::string& photo_id, const std::string& raw,
                                const std::string& proxy, const std::string& thumb);

}  // namespace zv::catalog
