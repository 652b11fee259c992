/*
 * Keeps the ids of photos waiting to be pushed in a small SQLite file in the settings folder,
 * apart from the catalogue, so the queue outlasts the process.
 */
#include "zelvio/practice/vdds_push/push_queue.h"

#include <chrono>

#include "zelvio/core/time.h"
#include "zelvio/settings/config_path.h"

namespace zv::vdds_push {

Result<sql::Db> open_push_queue() {
  ZV_TRY(auto dir, settings::config_dir());
  const auto path = dir / "vdds_push.sqlite";
  auto db = sql::Db::open(path.string(),
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(path.string() + " : " + db.error());
  // Another connection may hold the file; statements wait up to five seconds for it before
  // failing.
  ZV_TRY_VOID(db->busy_timeout(std::chrono::milliseconds(5000)));
  ZV_TRY_VOID(db->exec(
      "CREATE TABLE IF NOT EXISTS pending (photo_id TEXT PRIMARY KEY, queued_at TEXT NOT NULL)"));
  return std::move(*db);
}

// A photo already waiting keeps its first queued_at, and with it its place in the order. The first
// failing insert ends the call.
Status enqueue_push_photos(sql::Db& db, const std::vector<std::string>& ids) {
  const std::string at = format_rfc3339(wall_now(), SecondsFormat::AutoSi);
  for (const auto& id : ids)
    ZV_TRY_VOID(db.execute("INSERT OR IGNORE INTO pending (photo_id, queued_at) VALUES (?1, ?2)",
                           {id, at}));
  return {};
}

Result<std::vector<std::string>> queued_photos(sql::Db& db) {
  return db.query_all("SELECT photo_id FROM pending ORDER BY queued_at, photo_id", {},
                      [](const sql::Row& r) { return r.get<std::string>(0); });
}

void remove_from_queue(sql::Db& db, const std::string& photo_id) {
  (void)db.execute("DELETE FROM pending WHERE photo_id = ?1", {photo_id});
}

}  // namespace zv::vdds_push
