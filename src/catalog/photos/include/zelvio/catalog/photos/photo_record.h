// PhotoRecord: a photo as the page receives it, one JSON object with camelCase keys written in
// ascending byte order (bakedTransforms first, width last), paths absolute, absent values null.
// Three forms, one per command that answers with records:
//   list      (photo_list_by_session) 40 keys, from the 38 columns of kListColumns;
//   by-ids    (photo_get_by_ids)      44 keys: no hasMetadata nor scenarioStepPosition, six
//                                     patient and session keys added, 42 columns;
//   duplicate (photo_duplicate)       34 keys: no mediaPending, proxyOversized,
//                                     needsGeometryMigration nor scenario keys, hasMetadata
//                                     always false, 32 columns.
// The mappers read one row by position and write nothing; a column that does not read as its
// key requires fails the whole record with the database layer's text ("Invalid column type
// Null at index: 15, name: is_duplicate", "Integer 4294967296 out of range at index 8").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// Log target of the photo commands.
inline constexpr const char* kPhotosLog = "zelvio_lib::catalog::commands";

// The columns shared by the three forms (positions 0 to 31), over photos p LEFT JOIN
// custom_labels cl ON p.label_id = cl.id.
extern const char* const kPhotoRecordColumns;

// Built once per command and shared by the rows of its query.
struct PhotoMappingContext {
  fs::path catalog_root;
  host::App app;                     // finds the per-user thumbnail cache
  std::uint32_t proxy_max_size = 0;  // 0 when the proxy settings could not be read
};

// A stored path text as an absolute path text: "" gives none; a text beginning with '/' or
// '\' or whose second character is ':' is kept; any other is joined to the root. Never fails.
std::optional<std::string> resolve_stored_path(const fs::path& root, std::string_view stored);

// "none".
const char* default_color_label();

// The three forms, for rows of the list, by-ids and duplicate queries.
Result<json> map_photo_record(const sql::Row& row, const PhotoMappingContext& ctx);
Result<json> map_photo_record_with_context(const sql::Row& row, const PhotoMappingContext& ctx);
Result<json> map_duplicated_photo_record(const sql::Row& row, const PhotoMappingContext& ctx);

// The copy written by photo_duplicate, read back in the duplicate form (no trash filter). No
// row gives the database's no-row text.
Result<json> read_duplicated_photo(sql::Db& db, const PhotoMappingContext& ctx,
                                   const std::string& photo_id);

}  // namespace zv::catalog
