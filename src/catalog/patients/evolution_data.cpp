// A patient's evolution data: three lists read one after the other under one lock hold.
#include "row_json.h"
#include "zelvio/catalog/patients/evolution.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/photo_files.h"

namespace zv::catalog {

namespace {

// A stored path as a path on disk; NULL and "" give none.
json resolve_stored_path(const std::optional<std::string>& stored, const fs::path& root) {
  // Both cases become JSON null, which is what lets the photo reader test for a missing file with
  // is_null().
  if (!stored || stored->empty()) return nullptr;
  return resolve_catalog_path(root, *stored).string();
}

// The sessions query selects eight columns with no sync status among them, hence `absent`. Its
// column list has to stay in step with what session_core_fields reads.
Result<json> read_evolution_session_row(const sql::Row& r) {
  return session_core_fields(r, SyncStatusColumn::absent);
}

// Columns are read by position, 0 to 13, so the SELECT list of the photos query and these indexes
// must change together. The first failing read returns its error, and no object is built for the
// row.
Result<json> read_evolution_photo_row(const sql::Row& r, const fs::path& root) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto session_id, r.get<std::string>(1));
  ZV_TRY(auto raw, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto proxy, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto thumb, r.get<std::optional<std::string>>(4));
  ZV_TRY(auto original_filename, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto width, r.get<std::optional<std::int64_t>>(6));
  ZV_TRY(auto height, r.get<std::optional<std::int64_t>>(7));
  ZV_TRY(auto captured_at_exif, r.get<std::optional<std::string>>(8));
  ZV_TRY(auto rating, r.get<std::int64_t>(9));
  ZV_TRY(auto color_label, r.get<std::optional<std::string>>(10));
  ZV_TRY(auto label_id, r.get<std::optional<std::string>>(11));
  // Comes through a LEFT JOIN: null when the photo has no label, and also when its label_id
  // matches no row of custom_labels, so labelId can be set while labelText is null.
  ZV_TRY(auto label_text, r.get<std::optional<std::string>>(12));
  ZV_TRY(auto session_captured_at, r.get<std::optional<std::string>>(13));
  json raw_path = resolve_stored_path(raw, root);
  json proxy_path = resolve_stored_path(proxy, root);
  json thumb_path = resolve_stored_path(thumb, root);
  // True only when none of the three paths is stored: raw NULL, proxy "" and thumb "t.jpg" give
  // false. It must be worked out before the paths are moved into the object below.
  const bool pending = raw_path.is_null() && proxy_path.is_null() && thumb_path.is_null();
  json o{{"id", id},
         {"sessionId", session_id},
         {"rawPath", std::move(raw_path)},
         {"proxyPath", std::move(proxy_path)},
         {"thumbPath", std::move(thumb_path)},
         {"mediaPending", pending},
         {"originalFilename", opt_json<json>(original_filename)},
         {"width", width ? json(*width) : json(nullptr)},
         {"height", height ? json(*height) : json(nullptr)},
         {"capturedAtExif", opt_json<json>(captured_at_exif)},
         {"rating", rating},
         {"colorLabel", opt_json<json>(color_label)},
         {"labelId", opt_json<json>(label_id)},
         {"labelText", opt_json<json>(label_text)}};
  // The same fallback as the COALESCE in the photos query, so the date given agrees with the order
  // of the list. With no EXIF date and a session captured on 2024-03-01, capturedAtExif is null
  // and capturedAt is 2024-03-01.
  o["capturedAt"] = opt_json<json>(captured_at_exif ? captured_at_exif : session_captured_at);
  return o;
}

// The text is required here, unlike in the photo row, because this query starts from custom_labels
// itself. The two dates are null when no photo of the group has an EXIF or a session date; such
// photos still count.
Result<json> read_label_group_row(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto text, r.get<std::string>(1));
  ZV_TRY(auto count, r.get<std::int64_t>(2));
  ZV_TRY(auto first, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto last, r.get<std::optional<std::string>>(4));
  return json{{"id", id},
              {"text", text},
              {"count", count},
              {"firstDate", opt_json<json>(first)},
              {"lastDate", opt_json<json>(last)}};
}

}  // namespace

// A failure in any of the three queries returns its error instead of a partial answer. An id that
// matches no session gives three empty lists, not an error.
Result<json> evolution_get_patient_data(CatalogState& state, const std::string& patient_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  // A reference into the manager held by `guard`, so it must not be used once the guard is gone.
  sql::Db& db = (*guard)->conn;
  // The photo reader's lambda captures this by reference, so it has to outlive that query.
  const fs::path root = (*guard)->config.root_path;

  // The id settles ties between sessions captured at the same time, which keeps the order stable
  // from one call to the next.
  ZV_TRY(auto sessions,
         db.query_all("SELECT id, patient_id, title, notes, captured_at, status, treatment_type, "
                      "treatment_phase FROM sessions WHERE deleted_at IS NULL AND patient_id = ? "
                      "ORDER BY captured_at ASC, id ASC",
                      {patient_id}, read_evolution_session_row));
  // Like every other list of the catalogue, the photos and their label groups leave the trash
  // out: a trashed photo, or one of a trashed session, would name a session the view lacks.
  ZV_TRY(auto photos,
         db.query_all("SELECT p.id, p.session_id, p.raw_path, p.proxy_path, p.thumb_path, "
                      "p.original_filename, p.width, p.height, p.captured_at_exif, p.rating, "
                      "p.color_label, p.label_id, cl.label_text, s.captured_at "
                      "FROM photos p INNER JOIN sessions s ON p.session_id = s.id "
                      "LEFT JOIN custom_labels cl ON p.label_id = cl.id "
                      "WHERE s.patient_id = ? AND p.deleted_at IS NULL AND s.deleted_at IS NULL "
                      "ORDER BY COALESCE(p.captured_at_exif, s.captured_at) ASC, "
                      "p.original_filename ASC, p.id ASC",
                      {patient_id},
                      [&root](const sql::Row& r) { return read_evolution_photo_row(r, root); }));
  // The filters match those of the photos query, so each count equals the number of listed photos
  // with that labelId: three labelled photos, one of them in a trashed session, count as 2. The
  // inner joins drop labels this patient does not use.
  ZV_TRY(auto groups,
         db.query_all("SELECT cl.id, cl.label_text, COUNT(p.id) AS photo_count, "
                      "MIN(COALESCE(p.captured_at_exif, s.captured_at)), "
                      "MAX(COALESCE(p.captured_at_exif, s.captured_at)) "
                      "FROM custom_labels cl INNER JOIN photos p ON p.label_id = cl.id "
                      "INNER JOIN sessions s ON p.session_id = s.id "
                      "WHERE s.patient_id = ? AND p.deleted_at IS NULL AND s.deleted_at IS NULL "
                      "GROUP BY cl.id, cl.label_text HAVING COUNT(p.id) > 0 "
                      "ORDER BY photo_count DESC",
                      {patient_id}, read_label_group_row));
  // Photos refer to their session by sessionId; a session without photos is still listed.
  return json{{"sessions", std::move(sessions)},
              {"photos", std::move(photos)},
              {"labelGroups", std::move(groups)}};
}

}  // namespace zv::catalog
