// Counts move by a delta. The latest time moves by a delta too, unless the photo that leaves
// its session (trashed, removed, moved or re-dated) may have been the latest: then it is read
// again off the session's live photo index, one seek for each half of the COALESCE.
#include "zelvio/catalog/store/session_photo_stats.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "kept_triggers.h"
#include "kept_upkeep.h"

namespace zv::catalog {

namespace {

constexpr const char* kTable =
    "CREATE TABLE session_photo_stats (session_id PRIMARY KEY, photos INTEGER NOT NULL, "
    "latest) WITHOUT ROWID;\n";

// The greatest time among the live photos of session `id`: MAX(COALESCE(exif, created)) is the
// greater of the greatest exif time and the greatest creation time of the photos without one.
// Each half is a MAX that the live photos' index by session and times answers with one seek.
std::string latest_of(const std::string& id) {
  return "(SELECT MAX(t) FROM (SELECT MAX(captured_at_exif) AS t FROM photos WHERE session_id = " +
         id +
         " AND deleted_at IS NULL UNION ALL SELECT MAX(created_at) FROM photos WHERE "
         "session_id = " +
         id + " AND captured_at_exif IS NULL AND deleted_at IS NULL))";
}

// A live photo (OLD) leaves its session's row. Its time, unless NULL or strictly earlier than
// the latest, may have been the latest: that is read again.
std::string remove() {
  const std::string t = "COALESCE(OLD.captured_at_exif, OLD.created_at)";
  const std::string guard = "OLD.deleted_at IS NULL";
  return "DELETE FROM session_photo_stats WHERE session_id = OLD.session_id AND photos <= 1 AND " +
         guard + "; UPDATE session_photo_stats SET photos = photos - 1, latest = CASE WHEN " + t +
         " IS NULL OR " + t + " < latest THEN latest ELSE " + latest_of("OLD.session_id") +
         " END WHERE session_id = OLD.session_id AND " + guard + ";";
}

// A new or newly live photo (NEW) joins its session's row. No UPSERT and no conflict clause: an
// older library must parse the trigger, and an outer statement's conflict clause would
// override one.
std::string add() {
  const std::string t = "COALESCE(NEW.captured_at_exif, NEW.created_at)";
  const std::string guard = "NEW.deleted_at IS NULL";
  return "UPDATE session_photo_stats SET photos = photos + 1, latest = CASE WHEN " + t +
         " IS NULL THEN latest WHEN latest IS NULL THEN " + t + " ELSE max(latest, " + t +
         ") END WHERE session_id = NEW.session_id AND " + guard +
         "; INSERT INTO session_photo_stats (session_id, photos, latest) SELECT NEW.session_id, "
         "1, " +
         t + " WHERE NEW.session_id IS NOT NULL AND " + guard +
         " AND NOT EXISTS (SELECT 1 FROM session_photo_stats WHERE session_id = "
         "NEW.session_id);";
}

std::vector<KeptTrigger> triggers() {
  // A change is the old photo leaving and the new one joining, in that order: the row of a
  // session's only photo goes and comes back, and the latest read again already sees NEW.
  return {
      {"trg_session_photo_stats_insert", " AFTER INSERT ON photos BEGIN " + add() + " END"},
      {"trg_session_photo_stats_delete", " AFTER DELETE ON photos BEGIN " + remove() + " END"},
      {"trg_session_photo_stats_update",
       " AFTER UPDATE OF session_id, deleted_at, captured_at_exif, created_at ON photos WHEN "
       "OLD.session_id IS NOT NEW.session_id OR OLD.deleted_at IS NOT NEW.deleted_at OR "
       "OLD.captured_at_exif IS NOT NEW.captured_at_exif OR OLD.created_at IS NOT "
       "NEW.created_at BEGIN " +
           remove() + " " + add() + " END"},
  };
}

constexpr const char* kFill =
    "INSERT INTO session_photo_stats (session_id, photos, latest) SELECT session_id, COUNT(*), "
    "MAX(COALESCE(captured_at_exif, created_at)) FROM photos WHERE deleted_at IS NULL AND "
    "session_id IS NOT NULL GROUP BY session_id;\n";

struct Presence {
  bool table = false;
  int triggers = 0;
  bool current = true;  // every trigger present is this program's own
};

Result<Presence> presence(sql::Db& db) {
  ZV_TRY(std::int64_t table,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                                      "AND name = 'session_photo_stats'"));
  ZV_TRY(TriggerForms forms, trigger_forms(db, triggers()));
  return Presence{table > 0, int(forms.present), forms.current};
}

bool whole(const Presence& p) { return p.table && p.triggers == 3; }

}  // namespace

Status ensure_session_photo_stats(sql::Db& db) {
  ZV_TRY(Presence p, presence(db));
  if (whole(p) && p.current) return {};
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  std::string sql = remake_triggers(triggers());
  // Another version's triggers kept the same figures: only the triggers are replaced. Writes
  // made while a trigger or the table was missing are not in the rows: all is made again.
  if (!whole(p))
    sql = std::string("DROP TABLE IF EXISTS session_photo_stats;\n") + kTable + sql + kFill;
  ZV_TRY_VOID(db.exec(sql));
  return tx.commit();
}

std::vector<NamedRows> session_photo_stats_named_rows() {
  // A session deleted with its photos loses its row through theirs; one deleted otherwise (a
  // row written by hand, another program) through this.
  return {{"session_photo_stats", "session_id", "sessions", "", false, true}};
}

Result<bool> session_photo_stats_kept(sql::Db& db) {
  ZV_TRY(Presence p, presence(db));
  if (whole(p)) return true;
  // Triggers left without their table fail every write of a photo: the table is made again
  // now, unless a caller's transaction is open (it would be undone with that).
  if (p.table || p.triggers == 0 || !sqlite3_get_autocommit(db.handle())) return false;
  return bool(ensure_session_photo_stats(db));
}

}  // namespace zv::catalog
