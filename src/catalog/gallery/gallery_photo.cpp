/*
 * Turns one row of the gallery's page statement into a photo record, then into the JSON object the
 * page returns. The select list and from_row form a pair tied by position alone: from_row reads
 * columns 0 to 37 by index, so an expression added, dropped or moved in one must be matched in the
 * other. The search calls from_row on each row it steps through, may fill in missing original
 * dimensions, and calls to_json last.
 */
#include "gallery_photo.h"

#include "gallery_detail.h"
#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"

namespace zv::catalog {

// The aliases patient_name and captured_at also serve as sort keys in the page's ORDER BY, so
// renaming them changes or breaks the sort. captured_at takes the EXIF date, else the creation
// date, else an empty string, whereas the session's own captured_at goes out as session_date. The
// label and the step come from LEFT JOINs and are null for a photo without them. has_metadata is 1
// for notes that hold more than spaces or for at least one hashtag.
const char* const kGalleryPhotoColumns =
    "p.id, p.session_id, s.patient_id, pat.nom || ' ' || pat.prenom as patient_name, "
    "CASE WHEN pat.external_system = 'external' THEN 'external' ELSE 'internal' END as "
    "patient_type, p.thumb_path, p.cached_thumbnail_path, p.proxy_path, p.raw_path, "
    "COALESCE(p.rating, 0) as rating, COALESCE(p.pick_status, 'pending') as pick_status, "
    "COALESCE(p.color_label, 'none') as color_label, cl.label_text, "
    "COALESCE(p.captured_at_exif, p.created_at, '') as captured_at, "
    "COALESCE(p.created_at, '') as created_at, "
    "COALESCE(p.original_filename, '') as original_filename, s.title as session_title, "
    "s.captured_at as session_date, p.width, p.height, "
    "COALESCE(p.is_reference, 0) as is_reference, p.orientation, p.mime_type, p.byte_size, "
    "p.captured_at_exif, p.original_width, p.original_height, p.cumulative_crop_x, "
    "p.cumulative_crop_y, p.cumulative_crop_width, p.cumulative_crop_height, "
    "p.proxy_generation, p.baked_transforms, p.exif_json, p.last_edited_at, p.parent_id, "
    "(CASE WHEN (p.notes IS NOT NULL AND TRIM(p.notes) != '') "
    "OR EXISTS (SELECT 1 FROM photo_hashtags ph WHERE ph.photo_id = p.id) "
    "THEN 1 ELSE 0 END) AS has_metadata, st.name AS scenario_step_name";

// The first column that fails to read ends the function with its error, so no half-filled photo
// gets out.
Result<GalleryPhoto> GalleryPhoto::from_row(const sql::Row& r, const std::filesystem::path& root,
                                            const host::App& app) {
  using OptText = std::optional<std::string>;
  using OptI32 = std::optional<std::int32_t>;
  using OptF64 = std::optional<double>;
  GalleryPhoto g;
  ZV_TRY(g.id, r.get<std::string>(0));
  ZV_TRY(g.session_id, r.get<std::string>(1));
  ZV_TRY(g.patient_id, r.get<std::string>(2));
  ZV_TRY(g.patient_name, r.get<std::string>(3));
  ZV_TRY(g.patient_type, r.get<std::string>(4));
  // The four paths wait in locals, as stored, until they are resolved below.
  ZV_TRY(OptText thumb, r.get<OptText>(5));
  ZV_TRY(OptText cached, r.get<OptText>(6));
  ZV_TRY(OptText proxy, r.get<OptText>(7));
  ZV_TRY(OptText raw, r.get<OptText>(8));
  // COALESCE in the select list replaces a null here, so a plain integer is enough; the same holds
  // for the other defaulted columns.
  ZV_TRY(g.rating, r.get<std::int32_t>(9));
  ZV_TRY(g.pick_status, r.get<std::string>(10));
  ZV_TRY(g.color_label, r.get<std::string>(11));
  ZV_TRY(g.label_text, r.get<OptText>(12));
  ZV_TRY(g.captured_at, r.get<std::string>(13));
  ZV_TRY(g.created_at, r.get<std::string>(14));
  ZV_TRY(g.original_filename, r.get<std::string>(15));
  ZV_TRY(g.session_title, r.get<OptText>(16));
  ZV_TRY(g.session_date, r.get<OptText>(17));
  ZV_TRY(g.width, r.get<OptI32>(18));
  ZV_TRY(g.height, r.get<OptI32>(19));
  ZV_TRY(std::int64_t is_reference, r.get<std::int64_t>(20));
  ZV_TRY(g.orientation, r.get<OptI32>(21));
  ZV_TRY(g.mime_type, r.get<OptText>(22));
  ZV_TRY(g.byte_size, r.get<std::optional<std::int64_t>>(23));
  ZV_TRY(g.captured_at_exif, r.get<OptText>(24));
  // A photo without this value is one whose file header the search reads afterwards.
  ZV_TRY(g.original_width, r.get<OptI32>(25));
  ZV_TRY(g.original_height, r.get<OptI32>(26));
  ZV_TRY(g.cumulative_crop_x, r.get<OptF64>(27));
  ZV_TRY(g.cumulative_crop_y, r.get<OptF64>(28));
  ZV_TRY(g.cumulative_crop_width, r.get<OptF64>(29));
  ZV_TRY(g.cumulative_crop_height, r.get<OptF64>(30));
  ZV_TRY(g.proxy_generation, r.get<OptI32>(31));
  ZV_TRY(g.baked_transforms, r.get<OptText>(32));
  ZV_TRY(g.exif_json, r.get<OptText>(33));
  ZV_TRY(g.last_edited_at, r.get<OptText>(34));
  ZV_TRY(g.parent_id, r.get<OptText>(35));
  ZV_TRY(std::int64_t has_metadata, r.get<std::int64_t>(36));
  ZV_TRY(g.scenario_step_name, r.get<OptText>(37));
  // Only a stored 1 counts as a reference: 0, 2 or a null turned into 0 all give false.
  g.is_reference = is_reference == 1;
  g.has_metadata = has_metadata != 0;
  // A null path stays absent instead of being resolved against the root.
  auto stored = [&](const OptText& t) { return t ? resolve_stored_path(root, *t) : OptText{}; };
  g.thumb_path = stored(thumb);
  g.proxy_path = stored(proxy);
  // The search opens this path to read missing dimensions, so it must be resolved by now.
  g.raw_path = stored(raw);
  // The cached thumbnail is resolved through the app, not the catalogue root.
  if (cached)
    g.cached_thumbnail_path = thumbnail_cache::resolve_cached_thumbnail_path(app, *cached);
  return g;
}

// Each key is written even when its value is absent, and ordered_json keeps the order of
// insertion, so moving a line moves the member in the output.
ordered_json GalleryPhoto::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["sessionId"] = session_id;
  j["patientId"] = patient_id;
  j["patientName"] = patient_name;
  j["patientType"] = patient_type;
  j["thumbPath"] = opt_json(thumb_path);
  j["cachedThumbnailPath"] = opt_json(cached_thumbnail_path);
  j["proxyPath"] = opt_json(proxy_path);
  j["rawPath"] = opt_json(raw_path);
  j["rating"] = rating;
  j["pickStatus"] = pick_status;
  j["colorLabel"] = color_label;
  j["labelText"] = opt_json(label_text);
  // Never null, unlike capturedAtExif below: without an EXIF date, this one holds the creation
  // date or an empty string.
  j["capturedAt"] = captured_at;
  j["createdAt"] = created_at;
  j["originalFilename"] = original_filename;
  j["sessionTitle"] = opt_json(session_title);
  j["sessionDate"] = opt_json(session_date);
  j["width"] = opt_json(width);
  j["height"] = opt_json(height);
  j["isReference"] = is_reference;
  j["orientation"] = opt_json(orientation);
  j["mimeType"] = opt_json(mime_type);
  j["byteSize"] = opt_json(byte_size);
  j["capturedAtExif"] = opt_json(captured_at_exif);
  // May hold a size read from the file during this very search, even if storing it in the database
  // failed.
  j["originalWidth"] = opt_json(original_width);
  j["originalHeight"] = opt_json(original_height);
  j["cumulativeCropX"] = opt_json(cumulative_crop_x);
  j["cumulativeCropY"] = opt_json(cumulative_crop_y);
  j["cumulativeCropWidth"] = opt_json(cumulative_crop_width);
  j["cumulativeCropHeight"] = opt_json(cumulative_crop_height);
  j["proxyGeneration"] = opt_json(proxy_generation);
  j["bakedTransforms"] = opt_json(baked_transforms);
  j["exifJson"] = opt_json(exif_json);
  j["lastEditedAt"] = opt_json(last_edited_at);
  j["parentId"] = opt_json(parent_id);
  j["hasMetadata"] = has_metadata;
  j["scenarioStepName"] = opt_json(scenario_step_name);
  return j;
}

}  // namespace zv::catalog
