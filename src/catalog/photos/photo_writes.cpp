/*
 * Runs the INSERT and UPDATE statements that other code needs on the photos table, each through
 * the connection handed in by the caller. A statement that fails ends its function at once with
 * the statement's error. The functions open no transaction, so whether several writes land
 * together is for the caller to arrange. The count of changed rows is not looked at: an UPDATE
 * whose id matches no photo still returns success.
 */
#include "zelvio/catalog/photos/photo_writes.h"

namespace zv::catalog {

Status insert_photo(sql::Db& db, const NewPhotoRow& r) {
  // Of the 22 columns, pick_status, rating and sync_status take literals, so the marks skip them:
  // column 19, is_duplicate, is bound by ?17. The 19 params must stay in mark order.
  ZV_TRY_VOID(db.execute(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, sha256_proxy, "
      "original_filename, mime_type, byte_size, width, height, original_width, original_height, "
      "orientation, captured_at_exif, exif_json, pick_status, rating, is_duplicate, "
      "duplicate_of, sync_status, raw_content_hash)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "'pending', 0, ?17, ?18, 'pending', ?19)",
      sql::Params{
          r.id,
          r.session_id,
          r.raw_path,
          r.proxy_path,
          r.thumb_path,
          r.sha256_proxy,
          r.original_filename,
          r.mime_type,
          r.byte_size,
          r.width,
          r.height,
          r.original_width,
          r.original_height,
          r.orientation,
          r.captured_at_exif,
          r.exif_json,
          r.is_duplicate ? 1 : 0,
          r.duplicate_of,
          r.raw_content_hash,
      }));
  return {};
}

Status set_cached_thumbnail_path(sql::Db& db, const std::string& photo_id,
                                 const std::string& name) {
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET cached_thumbnail_path = ? WHERE id = ?", {name, photo_id}));
  return {};
}

Status file_photo_on_step(sql::Db& db, const std::string& session_id, const std::string& step_id,
                          const std::string& photo_id) {
  // Takes the step away from the session's other photos first, so that at most one photo there
  // holds it. The id <> ?3 test spares the photo about to be filed.
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET scenario_step_id = NULL, updated_at = datetime('now') "
                 "WHERE session_id = ?1 AND scenario_step_id = ?2 AND id <> ?3",
                 {session_id, step_id, photo_id}));
  ZV_TRY_VOID(db.execute(
      "UPDATE photos SET scenario_step_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      {step_id, photo_id}));
  return {};
}

Status set_pvs_sent(sql::Db& db, const std::string& photo_id,
                    const std::optional<std::string>& encoded) {
  // An absent value clears the column. The numbers tie params to marks, so ?2 may stand before ?1
  // in the text.
  ZV_TRY_VOID(db.execute("UPDATE photos SET pvs_sent = ?2 WHERE id = ?1", {photo_id, encoded}));
  return {};
}

Status set_current_sequence(sql::Db& db, const std::string& photo_id, std::int64_t sequence) {
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET current_sequence = ?1 WHERE id = ?2", {sequence, photo_id}));
  return {};
}

Status set_received_media_paths(sql::Db& db, const std::string& photo_id, const std::string& raw,
                                const std::string& proxy, const std::string& thumb) {
  // An empty proxy or thumb keeps the stored path, while raw is written whatever it holds.
  // Assigning updated_at to itself means the statement brings no new time stamp.
  ZV_TRY_VOID(db.execute(
      "UPDATE photos SET raw_path = ?1, proxy_path = CASE WHEN ?2 <> '' THEN ?2 ELSE proxy_path "
      "END, thumb_path = CASE WHEN ?3 <> '' THEN ?3 ELSE thumb_path END, updated_at = updated_at "
      "WHERE id = ?4",
      {raw, proxy, thumb, photo_id}));
  return {};
}

}  // namespace zv::catalog
