// A session's figures are taken again from its photos when a photo changes or goes, rather
// than moved by a delta: a greatest time cannot be taken back out when its photo goes. The
// index on the live photos of a session makes that a probe of the session's rows.
#include "zelvio/catalog/session_photo_stats.h"

#include <string>

namespace zv::catalog {

namespace {

constexpr const char* kTable =
    "CREATE TABLE session_photo_stats (session_id PRIMARY KEY, photos INTEGER NOT NULL, "
    "latest) WITHOUT ROWID;\n";

// The row of session `id` (OLD.session_id or NEW.session_id) taken again, under `only_if`.
std::string refresh(const std::string& id, const std::string& only_if = "") {
  const std::string guard = only_if.empty() ? "" : " AND " + only_if;
  return "DELETE FROM session_photo_stats WHERE session_id = " + id + guard +
         "; INSERT INTO session_photo_stats (session_id, photos, latest) SELECT " + id +
         ", COUNT(*), MAX(COALESCE(captured_at_exif, created_at)) FROM photos WHERE session_id "
         "= " +
         id + " AND deleted_at IS NULL" + guard + " HAVING COUNT(*) > 0;";
}

// A new photo only adds to its session's row, so that an import into one session does not
// read the session's photos again for each photo. No UPSERT and no conflict clause: an older
// library must parse the trigger, and an outer statement's conflict clause would override one.
constexpr const char* kAdd =
    "UPDATE session_photo_stats SET photos = photos + 1, latest = CASE WHEN "
    "COALESCE(NEW.captured_at_exif, NEW.created_at) IS NULL THEN latest WHEN latest IS NULL "
    "THEN COALESCE(NEW.captured_at_exif, NEW.created_at) ELSE max(latest, "
    "COALESCE(NEW.captured_at_exif, NEW.created_at)) END WHERE session_id = NEW.session_id AND "
    "NEW.deleted_at IS NULL; INSERT INTO session_photo_stats (session_id, photos, latest) SELECT "
    "NEW.session_id, 1, COALESCE(NEW.captured_at_exif, NEW.created_at) WHERE NEW.deleted_at IS "
    "NULL AND NEW.session_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM session_photo_stats WHERE "
    "session_id = NEW.session_id);";

std::string triggers() {
  return "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_insert AFTER INSERT ON photos "
         "BEGIN " +
         std::string(kAdd) +
         " END;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_delete AFTER DELETE ON photos "
         "BEGIN " +
         refresh("OLD.session_id") +
         " END;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_update AFTER UPDATE OF "
         "session_id, deleted_at, captured_at_exif, created_at ON photos WHEN OLD.session_id IS "
         "NOT NEW.session_id OR OLD.deleted_at IS NOT NEW.deleted_at OR OLD.captured_at_exif IS "
         "NOT NEW.captured_at_exif OR OLD.created_at IS NOT NEW.created_at BEGIN " +
         refresh("OLD.session_id") + " " +
         refresh("NEW.session_id", "NEW.session_id IS NOT OLD.session_id") + " END;\n";
}

constexpr const char* kFill =
    "INSERT INTO session_photo_stats (session_id, photos, latest) SELECT session_id, COUNT(*), "
    "MAX(COALESCE(captured_at_exif, created_at)) FROM photos WHERE deleted_at IS NULL AND "
    "session_id IS NOT NULL GROUP BY session_id;\n";

}  // namespace

Result<bool> session_photo_stats_kept(sql::Db& db) {
  ZV_TRY(std::int64_t n,
         db.query_value<std::int64_t>(
             "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('session_photo_stats', "
             "'trg_session_photo_stats_insert', 'trg_session_photo_stats_delete', "
             "'trg_session_photo_stats_update')"));
  return n == 4;
}

Status ensure_session_photo_stats(sql::Db& db) {
  ZV_TRY(bool kept, session_photo_stats_kept(db));
  if (kept) return {};
  // Writes made while a trigger was missing are not in the rows: all of it is made again.
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(db.exec(std::string("DROP TABLE IF EXISTS session_photo_stats;\n") + kTable +
                      triggers() + kFill));
  return tx.commit();
}

}  // namespace zv::catalog
