/*
 * Turns rows of the photo queries into the JSON records given to callers. The three public mappers
 * share map_common, which reads positions 0 to 31 and gathers the facts that map_computed needs,
 * so it has to run first; each mapper then reads its own extra columns from position 32 on.
 * Columns are found by position only, so a query must begin with kPhotoRecordColumns and append
 * its extras in the order its mapper expects. Apart from the lenient flags, a column that cannot
 * be read as its type fails the whole record.
 */
#include "zelvio/catalog/photos/photo_record.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "zelvio/catalog/geometry_model/geometry_model.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

// These 32 columns fill positions 0 to 31 of map_common. A column added in the middle shifts the
// later indexes there, and one added at the end also shifts the extras of both longer mappers. The
// query must name photos as p and join custom_labels as cl.
const char* const kPhotoRecordColumns =
    "p.id, p.session_id, p.raw_path, p.proxy_path, p.thumb_path, p.original_filename, "
    "p.mime_type, p.byte_size, p.width, p.height, p.orientation, p.captured_at_exif, "
    "p.pick_status, p.rating, p.color_label, p.is_duplicate, p.sync_status, p.created_at, "
    "p.parent_id, cl.label_text, p.last_edited_at, p.original_width, p.original_height, "
    "p.cumulative_crop_x, p.cumulative_crop_y, p.cumulative_crop_width, "
    "p.cumulative_crop_height, p.proxy_generation, p.baked_transforms, p.cached_thumbnail_path, "
    "p.exif_json, p.is_reference";

namespace {

// JSON has no notation for NaN or infinity, so such a value is written as null, like a missing
// one.
json opt_number(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

// A flag that never fails its record: only a 32-bit integer other than 0 is true.
bool lenient_flag(const sql::Row& r, int i) {
  auto v = r.get<std::int32_t>(i);
  return v && *v != 0;
}

// What the computed keys need of the shared columns.
struct CommonFacts {
  std::optional<std::int32_t> width, height, original_width, original_height;
  std::int32_t orientation = 1;
  std::optional<double> crop_width, crop_height;
  // These follow the stored text, not the disk: a row naming a file that has been lost still
  // counts as having it.
  bool has_raw = false, has_proxy = false, has_thumb = false;
};

// Positions 0 to 31, in the order the record lists them.
Result<CommonFacts> map_common(const sql::Row& r, const PhotoMappingContext& ctx, json& out) {
  CommonFacts f;
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto session_id, r.get<std::string>(1));
  ZV_TRY(auto raw, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto proxy, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto thumb, r.get<std::optional<std::string>>(4));
  // NULL and empty text both end as nullopt, which gives a null path in the record and a false
  // has_ flag.
  auto resolved = [&](const std::optional<std::string>& s) {
    return s ? resolve_stored_path(ctx.catalog_root, *s) : std::nullopt;
  };
  const auto raw_path = resolved(raw), proxy_path = resolved(proxy), thumb_path = resolved(thumb);
  f.has_raw = raw_path.has_value();
  f.has_proxy = proxy_path.has_value();
  f.has_thumb = thumb_path.has_value();
  ZV_TRY(auto filename, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto mime, r.get<std::optional<std::string>>(6));
  ZV_TRY(auto byte_size, r.get<std::optional<std::int64_t>>(7));
  ZV_TRY(f.width, r.get<std::optional<std::int32_t>>(8));
  ZV_TRY(f.height, r.get<std::optional<std::int32_t>>(9));
  ZV_TRY(f.orientation, r.get<std::int32_t>(10));
  ZV_TRY(auto captured, r.get<std::optional<std::string>>(11));
  ZV_TRY(auto pick, r.get<std::string>(12));
  ZV_TRY(auto rating, r.get<std::int32_t>(13));
  ZV_TRY(auto color, r.get<std::optional<std::string>>(14));
  ZV_TRY(auto is_duplicate, r.get<std::int32_t>(15));
  ZV_TRY(auto sync_status, r.get<std::string>(16));
  ZV_TRY(auto created_at, r.get<std::string>(17));
  ZV_TRY(auto parent_id, r.get<std::optional<std::string>>(18));
  ZV_TRY(auto label_text, r.get<std::optional<std::string>>(19));
  ZV_TRY(auto last_edited, r.get<std::optional<std::string>>(20));
  ZV_TRY(f.original_width, r.get<std::optional<std::int32_t>>(21));
  ZV_TRY(f.original_height, r.get<std::optional<std::int32_t>>(22));
  ZV_TRY(auto crop_x, r.get<std::optional<double>>(23));
  ZV_TRY(auto crop_y, r.get<std::optional<double>>(24));
  ZV_TRY(f.crop_width, r.get<std::optional<double>>(25));
  ZV_TRY(f.crop_height, r.get<std::optional<double>>(26));
  ZV_TRY(auto generation, r.get<std::optional<std::int32_t>>(27));
  ZV_TRY(auto baked, r.get<std::optional<std::string>>(28));
  ZV_TRY(auto cached, r.get<std::optional<std::string>>(29));
  ZV_TRY(auto exif, r.get<std::optional<std::string>>(30));

  // Keys are written only once the strict reads above have succeeded, so a failure leaves `out`
  // untouched.
  out["id"] = id;
  out["sessionId"] = session_id;
  out["rawPath"] = opt_json<json>(raw_path);
  out["proxyPath"] = opt_json<json>(proxy_path);
  out["thumbPath"] = opt_json<json>(thumb_path);
  // Both name keys carry the same column, original_filename.
  out["filename"] = opt_json<json>(filename);
  out["originalFilename"] = opt_json<json>(filename);
  out["mimeType"] = opt_json<json>(mime);
  out["byteSize"] = opt_json<json>(byte_size);
  out["width"] = opt_json<json>(f.width);
  out["height"] = opt_json<json>(f.height);
  out["orientation"] = f.orientation;
  out["capturedAtExif"] = opt_json<json>(captured);
  out["pickStatus"] = pick;
  out["rating"] = rating;
  // A NULL label is replaced by the default, so this key is always a string, unlike the nullable
  // keys around it.
  out["colorLabel"] = color ? *color : std::string(default_color_label());
  out["isDuplicate"] = is_duplicate != 0;
  out["syncStatus"] = sync_status;
  out["createdAt"] = created_at;
  out["parentId"] = opt_json<json>(parent_id);
  out["labelText"] = opt_json<json>(label_text);
  out["lastEditedAt"] = opt_json<json>(last_edited);
  out["originalWidth"] = opt_json<json>(f.original_width);
  out["originalHeight"] = opt_json<json>(f.original_height);
  out["cumulativeCropX"] = opt_number(crop_x);
  out["cumulativeCropY"] = opt_number(crop_y);
  out["cumulativeCropWidth"] = opt_number(f.crop_width);
  out["cumulativeCropHeight"] = opt_number(f.crop_height);
  out["proxyGeneration"] = opt_json<json>(generation);
  out["bakedTransforms"] = opt_json<json>(baked);
  // The cached thumbnail is resolved by the thumbnail cache from the app handle, not against the
  // catalogue root as the three file paths are.
  out["cachedThumbnailPath"] =
      cached ? opt_json<json>(thumbnail_cache::resolve_cached_thumbnail_path(ctx.app, *cached))
             : json(nullptr);
  out["exifJson"] = opt_json<json>(exif);
  out["isReference"] = lenient_flag(r, 31);
  return f;
}

// Compares the longer side with the limit plus a 2 % tolerance. With max 2048 the bound is
// 2088.96, so a side of 2088 passes and one of 2089 is oversized. A max of 0 turns the test off,
// and a missing width or height counts as 0, so a photo without sizes is never reported.
bool proxy_oversized(const CommonFacts& f, std::uint32_t max) {
  if (max == 0) return false;
  const double side = double(std::max(f.width.value_or(0), f.height.value_or(0)));
  return side > double(max) * 1.02;
}

// The computed keys of the list and by-ids forms; `geometry` is the position of the geometry
// model, followed by the baked fine rotation.
Status map_computed(const sql::Row& r, const PhotoMappingContext& ctx, const CommonFacts& f,
                    int geometry, json& out) {
  ZV_TRY(auto model, r.get<std::string>(geometry));
  ZV_TRY(auto fine_rotation, r.get<std::optional<double>>(geometry + 1));
  // Pending means that none of the three columns names a file; a single stored path is enough to
  // clear it.
  out["mediaPending"] = !f.has_raw && !f.has_proxy && !f.has_thumb;
  out["proxyOversized"] = proxy_oversized(f, ctx.proxy_max_size);
  // The migration test gets the typed values with their gaps kept: an unknown size stays an empty
  // optional instead of becoming 0.
  geometry_model::GeometryInputs in;
  in.width = f.width;
  in.height = f.height;
  in.original_width = f.original_width;
  in.original_height = f.original_height;
  in.orientation = f.orientation;
  in.geometry_model = std::move(model);
  in.has_raw_path = f.has_raw;
  in.has_proxy_path = f.has_proxy;
  in.crop_width = f.crop_width;
  in.crop_height = f.crop_height;
  in.baked_fine_rotation = fine_rotation;
  out["needsGeometryMigration"] = geometry_model::needs_geometry_migration(in);
  return {};
}

}  // namespace

// Empty text counts as no file, just like NULL, and never reaches resolve_catalog_path. map_common
// relies on this for its has_ flags.
std::optional<std::string> resolve_stored_path(const fs::path& root, std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  return resolve_catalog_path(root, stored).string();
}

const char* default_color_label() { return "none"; }

// Extras of this form: 32 is the metadata flag, 33 and 34 the geometry model and baked fine
// rotation read by map_computed, 35 to 37 the scenario step with its position.
Result<json> map_photo_record(const sql::Row& r, const PhotoMappingContext& ctx) {
  json out = json::object();
  ZV_TRY(auto facts, map_common(r, ctx, out));
  out["hasMetadata"] = lenient_flag(r, 32);
  ZV_TRY_VOID(map_computed(r, ctx, facts, 33, out));
  ZV_TRY(auto step_id, r.get<std::optional<std::string>>(35));
  ZV_TRY(auto step_name, r.get<std::optional<std::string>>(36));
  ZV_TRY(auto step_position, r.get<std::optional<std::int64_t>>(37));
  out["scenarioStepId"] = opt_json<json>(step_id);
  out["scenarioStepName"] = opt_json<json>(step_name);
  out["scenarioStepPosition"] = opt_json<json>(step_position);
  return out;
}

// This form has no metadata flag, so the geometry pair sits at 32 and 33, one place earlier than
// in map_photo_record. The step follows at 34 and 35 without a position, then the patient at 36 to
// 38 and the session at 39 to 41. Passing 33 here would read the fine rotation as the model.
Result<json> map_photo_record_with_context(const sql::Row& r, const PhotoMappingContext& ctx) {
  json out = json::object();
  ZV_TRY(auto facts, map_common(r, ctx, out));
  ZV_TRY_VOID(map_computed(r, ctx, facts, 32, out));
  ZV_TRY(auto step_id, r.get<std::optional<std::string>>(34));
  ZV_TRY(auto step_name, r.get<std::optional<std::string>>(35));
  ZV_TRY(auto patient_id, r.get<std::optional<std::string>>(36));
  ZV_TRY(auto patient_name, r.get<std::optional<std::string>>(37));
  ZV_TRY(auto patient_type, r.get<std::string>(38));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(39));
  ZV_TRY(auto date, r.get<std::optional<std::string>>(40));
  ZV_TRY(auto specialty, r.get<std::optional<std::string>>(41));
  out["scenarioStepId"] = opt_json<json>(step_id);
  out["scenarioStepName"] = opt_json<json>(step_name);
  out["patientId"] = opt_json<json>(patient_id);
  out["patientName"] = opt_json<json>(patient_name);
  out["patientType"] = patient_type;
  out["sessionTitle"] = opt_json<json>(title);
  out["sessionDate"] = opt_json<json>(date);
  out["sessionSpecialtyId"] = opt_json<json>(specialty);
  return out;
}

// Needs only the shared columns. The gathered facts are dropped, so the record has none of the
// computed keys such as mediaPending, and hasMetadata is a constant, not read from the row.
Result<json> map_duplicated_photo_record(const sql::Row& r, const PhotoMappingContext& ctx) {
  json out = json::object();
  ZV_TRY_VOID(map_common(r, ctx, out));
  out["hasMetadata"] = false;
  return out;
}

Result<json> read_duplicated_photo(sql::Db& db, const PhotoMappingContext& ctx,
                                   const std::string& photo_id) {
  // The LEFT JOIN keeps a photo that has no custom label; an inner join would return no row for
  // it. Only the 32 shared columns are selected, so the two longer mappers cannot be used on this
  // query.
  const std::string sql = std::string("SELECT ") + kPhotoRecordColumns +
                          " FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id "
                          "WHERE p.id = ?";
  return db.query_row(sql, {photo_id},
                      [&](const sql::Row& r) { return map_duplicated_photo_record(r, ctx); });
}

}  // namespace zv::catalog
