// A hash is noted when no photo names it any more, read off the photos' index by content hash
// (one seek a photo deleted). No conflict clause: an outer statement's would override it.
#include "zelvio/catalog/store/unheld_media.h"

#include <string>
#include <vector>

namespace zv::catalog {

namespace {

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS unheld_media (hash TEXT PRIMARY KEY) WITHOUT ROWID;\n";

constexpr const char* kUnheld =
    "OLD.raw_content_hash IS NOT NULL AND OLD.raw_content_hash <> '' AND NOT EXISTS (SELECT 1 "
    "FROM photos WHERE raw_content_hash = OLD.raw_content_hash)";

constexpr const char* kNote =
    " BEGIN INSERT INTO unheld_media (hash) SELECT OLD.raw_content_hash WHERE NOT EXISTS (SELECT "
    "1 FROM unheld_media WHERE hash = OLD.raw_content_hash); END";

struct Trigger {
  std::string name;
  std::string rest;  // all that follows the name
};

std::vector<Trigger> triggers() {
  return {
      {"trg_unheld_media_delete", std::string(" AFTER DELETE ON photos WHEN ") + kUnheld + kNote},
      {"trg_unheld_media_update",
       std::string(" AFTER UPDATE OF raw_content_hash ON photos WHEN OLD.raw_content_hash IS NOT "
                   "NEW.raw_content_hash AND ") +
           kUnheld + kNote},
  };
}

Result<bool> table_present(sql::Db& db) {
  ZV_TRY(std::int64_t n,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                      "name = 'unheld_media'"));
  return n > 0;
}

// Whether the table and both triggers stand as this program writes them.
Result<bool> current(sql::Db& db) {
  ZV_TRY(bool table, table_present(db));
  if (!table) return false;
  for (const Trigger& t : triggers()) {
    ZV_TRY(auto text,
           db.query_optional("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                             {t.name}, [](const sql::Row& r) { return r.get<std::string>(0); }));
    // SQLite keeps the text from the name on, after "CREATE TRIGGER ".
    if (!text || *text != "CREATE TRIGGER " + t.name + t.rest) return false;
  }
  return true;
}

}  // namespace

Status ensure_unheld_media(sql::Db& db) {
  ZV_TRY(bool ok, current(db));
  if (ok) return {};
  std::string sql = kTable;
  for (const Trigger& t : triggers())
    sql += "DROP TRIGGER IF EXISTS " + t.name + ";\nCREATE TRIGGER " + t.name + t.rest + ";\n";
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(db.exec(sql));
  return tx.commit();
}

Result<std::vector<std::string>> take_unheld_media(sql::Db& db) {
  ZV_TRY(bool table, table_present(db));
  if (!table) return std::vector<std::string>{};
  ZV_TRY(auto hashes, db.query_all("SELECT hash FROM unheld_media", {},
                                   [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (!hashes.empty()) ZV_TRY_VOID(db.exec("DELETE FROM unheld_media"));
  return hashes;
}

}  // namespace zv::catalog
