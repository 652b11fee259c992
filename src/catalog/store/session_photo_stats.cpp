// A new photo, or a change to one that was not its session's latest, moves the session's row by
// a delta; any other change takes the row again from the session's live photos, read off their
// index: a greatest time cannot be taken back out by a delta.
#include "zelvio/catalog/session_photo_stats.h"

#include <string>

namespace zv::catalog {

namespace {

constexpr const char* kTable =
    "CREATE TABLE session_photo_stats (session_id PRIMARY KEY, photos INTEGER NOT NULL, "
    "latest) WITHOUT ROWID;\n";

// The row of session `id` (OLD.session_id or NEW.session_id) taken again, under `only_if`. The
// condition goes into the key, so that a row not to be taken again reads no photo.
std::string refresh(const std::string& id, const std::string& only_if = "1") {
  const std::string key = "(CASE WHEN " + only_if + " THEN " + id + " END)";
  return "DELETE FROM session_photo_stats WHERE session_id = " + key +
         "; INSERT INTO session_photo_stats (session_id, photos, latest) SELECT " + id +
         ", COUNT(*), MAX(COALESCE(captured_at_exif, created_at)) FROM photos WHERE session_id "
         "= " +
         key + " AND deleted_at IS NULL HAVING COUNT(*) > 0;";
}

// A new photo only adds to its session's row (under `only_if`), so that an import into one
// session does not read the session's photos again for each photo. No UPSERT and no conflict
// clause: an older library must parse the trigger, and an outer statement's conflict clause
// would override one.
std::string add(const std::string& only_if) {
  const std::string t = "COALESCE(NEW.captured_at_exif, NEW.created_at)";
  const std::string guard = "NEW.deleted_at IS NULL AND " + only_if;
  return "UPDATE session_photo_stats SET photos = photos + 1, latest = CASE WHEN " + t +
         " IS NULL THEN latest WHEN latest IS NULL THEN " + t + " ELSE max(latest, " + t +
         ") END WHERE session_id = NEW.session_id AND " + guard +
         "; INSERT INTO session_photo_stats (session_id, photos, latest) SELECT NEW.session_id, "
         "1, " +
         t + " WHERE NEW.session_id IS NOT NULL AND " + guard +
         " AND NOT EXISTS (SELECT 1 FROM session_photo_stats WHERE session_id = "
         "NEW.session_id);";
}

// A live photo that was not its session's latest (strictly earlier) leaves the latest where it
// is: taking it away or re-dating it within its session moves the row by a delta. Any other
// change, the latest photo's or one whose time does not compare, takes the row again.
constexpr const char* kNotLatest =
    "COALESCE(OLD.captured_at_exif, OLD.created_at) < (SELECT latest FROM session_photo_stats "
    "WHERE session_id = OLD.session_id)";

std::string triggers() {
  const std::string not_latest = kNotLatest;
  const std::string same = "NEW.session_id IS OLD.session_id";
  const std::string was_trashed = same + " AND OLD.deleted_at IS NOT NULL";
  const std::string by_delta = same + " AND OLD.deleted_at IS NULL AND " + not_latest;
  const std::string gone_by_delta = "OLD.deleted_at IS NULL AND " + not_latest;
  // In this order: a delta leaves the old time before the latest, so the guards after it read
  // as the first did.
  const std::string update =
      "UPDATE session_photo_stats SET latest = CASE WHEN COALESCE(NEW.captured_at_exif, "
      "NEW.created_at) IS NULL THEN latest ELSE max(latest, COALESCE(NEW.captured_at_exif, "
      "NEW.created_at)) END WHERE session_id = OLD.session_id AND NEW.deleted_at IS NULL AND " +
      by_delta +
      "; UPDATE session_photo_stats SET photos = photos - 1 WHERE session_id = OLD.session_id "
      "AND NEW.deleted_at IS NOT NULL AND " +
      by_delta + "; " + add(was_trashed) + " " +
      refresh("OLD.session_id", "NOT (" + was_trashed + ") AND (" + by_delta + ") IS NOT 1") + " " +
      refresh("NEW.session_id", "NEW.session_id IS NOT OLD.session_id");
  const std::string remove =
      "UPDATE session_photo_stats SET photos = photos - 1 WHERE session_id = OLD.session_id AND " +
      gone_by_delta + "; " +
      refresh("OLD.session_id", "OLD.deleted_at IS NULL AND (" + not_latest + ") IS NOT 1");
  return "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_insert AFTER INSERT ON photos "
         "BEGIN " +
         add("1") +
         " END;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_delete AFTER DELETE ON photos "
         "BEGIN " +
         remove +
         " END;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_session_photo_stats_update AFTER UPDATE OF "
         "session_id, deleted_at, captured_at_exif, created_at ON photos WHEN OLD.session_id IS "
         "NOT NEW.session_id OR OLD.deleted_at IS NOT NEW.deleted_at OR OLD.captured_at_exif IS "
         "NOT NEW.captured_at_exif OR OLD.created_at IS NOT NEW.created_at BEGIN " +
         update + " END;\n";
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
