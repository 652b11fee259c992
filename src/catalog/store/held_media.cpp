// Counts move by a delta, one seek of the picture's own row a change; a picture's row is made by
// its first naming row and goes with its last. No UPSERT and no conflict clause in a trigger: an
// older library must parse it, and an outer statement's conflict clause would override one.
#include "zelvio/catalog/store/held_media.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "kept_triggers.h"

namespace zv::catalog {

namespace {

// A table whose rows name a picture, and where its file is named.
struct Namer {
  const char* table;
  const char* hash;
  const char* file;
};
constexpr Namer kNamers[] = {{"photos", "raw_content_hash", "raw_path"},
                             {"patients", "profil_picture_hash", "profil_picture"}};

constexpr const char* kHeldTable =
    "CREATE TABLE held_media (hash TEXT PRIMARY KEY, named INTEGER NOT NULL, held INTEGER NOT "
    "NULL, on_server INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;\n"
    "CREATE INDEX idx_held_media_to_offer ON held_media(hash) WHERE held > 0 AND on_server = 0;\n";

// 1 when row `x` (NEW or OLD) holds its picture's file here.
std::string holds(const Namer& n, const char* x) {
  return fmt::format("COALESCE({}.{} <> '', 0)", x, n.file);
}

std::string add(const Namer& n) {
  return fmt::format(
      "UPDATE held_media SET named = named + 1, held = held + {1} WHERE hash = NEW.{0}; INSERT "
      "INTO held_media (hash, named, held) SELECT NEW.{0}, 1, {1} WHERE NEW.{0} <> '' AND NOT "
      "EXISTS (SELECT 1 FROM held_media WHERE hash = NEW.{0});",
      n.hash, holds(n, "NEW"));
}

std::string remove(const Namer& n) {
  return fmt::format(
      "DELETE FROM held_media WHERE hash = OLD.{0} AND named <= 1; UPDATE held_media SET named = "
      "named - 1, held = held - {1} WHERE hash = OLD.{0};",
      n.hash, holds(n, "OLD"));
}

// No file anywhere for photo `x`.
std::string without_files(const char* x) {
  return fmt::format("({0}.raw_path IS NULL AND {0}.proxy_path IS NULL AND {0}.thumb_path IS NULL)",
                     x);
}

constexpr const char* kCountTable =
    "CREATE TABLE photos_without_files (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT "
    "NULL);\n";

std::vector<KeptTrigger> held_triggers() {
  std::vector<KeptTrigger> out;
  for (const Namer& n : kNamers) {
    const std::string prefix = std::string("trg_held_media_") + n.table;
    out.push_back(
        {prefix + "_insert", fmt::format(" AFTER INSERT ON {} WHEN NEW.{} <> '' BEGIN {} END",
                                         n.table, n.hash, add(n))});
    out.push_back(
        {prefix + "_delete", fmt::format(" AFTER DELETE ON {} WHEN OLD.{} <> '' BEGIN {} END",
                                         n.table, n.hash, remove(n))});
    // Another picture: the old one loses a row, the new one gains it.
    out.push_back({prefix + "_rehash",
                   fmt::format(" AFTER UPDATE OF {1} ON {0} WHEN OLD.{1} IS NOT NEW.{1} BEGIN {2} "
                               "{3} END",
                               n.table, n.hash, remove(n), add(n))});
    // The same picture, its file come or gone: the row stays, and what the server holds.
    out.push_back(
        {prefix + "_file",
         fmt::format(" AFTER UPDATE OF {2} ON {0} WHEN OLD.{1} IS NEW.{1} AND {3} <> {4} BEGIN "
                     "UPDATE held_media SET held = held + {4} - {3} WHERE hash = NEW.{1}; END",
                     n.table, n.hash, n.file, holds(n, "OLD"), holds(n, "NEW"))});
  }
  return out;
}

std::vector<KeptTrigger> count_triggers() {
  const std::string was = without_files("OLD"), is = without_files("NEW");
  return {
      {"trg_photos_without_files_insert",
       " AFTER INSERT ON photos WHEN " + is +
           " BEGIN UPDATE photos_without_files SET n = n + 1; END"},
      {"trg_photos_without_files_delete",
       " AFTER DELETE ON photos WHEN " + was +
           " BEGIN UPDATE photos_without_files SET n = n - 1; END"},
      {"trg_photos_without_files_update",
       " AFTER UPDATE OF raw_path, proxy_path, thumb_path ON photos WHEN " + was + " <> " + is +
           " BEGIN UPDATE photos_without_files SET n = n + " + is + " - " + was + "; END"},
  };
}

std::string held_fill() {
  std::string rows;
  for (const Namer& n : kNamers)
    rows += fmt::format("{}SELECT {} AS h, {} AS k FROM {} WHERE {} <> ''",
                        rows.empty() ? "" : " UNION ALL ", n.hash,
                        fmt::format("COALESCE({} <> '', 0)", n.file), n.table, n.hash);
  return "INSERT INTO held_media (hash, named, held) SELECT h, COUNT(*), SUM(k) FROM (" + rows +
         ") GROUP BY h;\n";
}

constexpr const char* kCountFill =
    "INSERT INTO photos_without_files (id, n) SELECT 1, COUNT(*) FROM photos WHERE raw_path IS "
    "NULL AND proxy_path IS NULL AND thumb_path IS NULL;\n";

// What earlier versions kept of the same facts: the server's copies, the pictures whose last
// photo went since the last media step (their server copies not yet forgotten), and the
// pictures to offer (held here and not on the server: read off held_media now).
constexpr const char* kFormerTables[] = {"media_upload_state", "unheld_media", "media_to_offer"};
constexpr const char* kFormerTriggers[] = {
    "trg_unheld_media_delete",         "trg_unheld_media_update",
    "trg_photos_media_to_offer",       "trg_photos_media_to_offer_changed",
    "trg_patients_media_to_offer",     "trg_patients_media_to_offer_changed",
    "trg_media_upload_state_forgotten"};

struct Presence {
  std::set<std::string> tables;  // of ours and the former ones
  int held_triggers = 0, count_triggers = 0;
  bool current = true;  // every trigger of ours present is this program's own
  bool former = false;  // a former table or trigger is left
};

Result<Presence> presence(sql::Db& db) {
  std::string names = "'held_media', 'photos_without_files'";
  for (const char* t : kFormerTables) names += fmt::format(", '{}'", t);
  for (const char* t : kFormerTriggers) names += fmt::format(", '{}'", t);
  ZV_TRY(auto rows,
         db.query_all("SELECT name, type FROM main.sqlite_master WHERE name IN (" + names + ")", {},
                      [](const sql::Row& r) -> Result<std::array<std::string, 2>> {
                        ZV_TRY(auto name, r.get<std::string>(0));
                        ZV_TRY(auto type, r.get<std::string>(1));
                        return std::array{name, type};
                      }));
  Presence p;
  for (const auto& [name, type] : rows) {
    if (type == "table") p.tables.insert(name);
    if (name != "held_media" && name != "photos_without_files") p.former = true;
  }
  ZV_TRY(TriggerForms held, trigger_forms(db, held_triggers()));
  ZV_TRY(TriggerForms counts, trigger_forms(db, count_triggers()));
  p.held_triggers = int(held.present);
  p.count_triggers = int(counts.present);
  p.current = held.current && counts.current;
  return p;
}

}  // namespace

Status ensure_held_media(sql::Db& db) {
  ZV_TRY(Presence p, presence(db));
  const bool held_whole =
      p.tables.count("held_media") && p.held_triggers == int(held_triggers().size());
  const bool count_whole =
      p.tables.count("photos_without_files") && p.count_triggers == int(count_triggers().size());
  if (held_whole && count_whole && p.current && !p.former) return {};

  std::string sql;
  // Writes made while a trigger was missing are not in the counts: they are made again, and
  // what was known of the server's copies is kept.
  const bool keep_server = !held_whole && p.tables.count("held_media");
  if (keep_server)
    sql +=
        "CREATE TEMP TABLE held_media_on_server AS SELECT hash FROM held_media WHERE on_server = "
        "1;\nDROP TABLE held_media;\n";
  if (!held_whole) sql += std::string(kHeldTable) + held_fill();
  if (!count_whole)
    sql += std::string("DROP TABLE IF EXISTS photos_without_files;\n") + kCountTable + kCountFill;
  sql += remake_triggers(held_triggers()) + remake_triggers(count_triggers());
  if (keep_server)
    sql +=
        "UPDATE held_media SET on_server = 1 WHERE hash IN (SELECT hash FROM "
        "temp.held_media_on_server);\nDROP TABLE temp.held_media_on_server;\n";
  // The former triggers first: one of them writes into another former table.
  for (const char* t : kFormerTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", t);
  if (p.tables.count("media_upload_state")) {
    // A picture noted unheld had its server copy forgotten at the next media step, even when
    // imported again meanwhile.
    if (p.tables.count("unheld_media"))
      sql += "DELETE FROM media_upload_state WHERE blake3 IN (SELECT hash FROM unheld_media);\n";
    sql +=
        "UPDATE held_media SET on_server = 1 WHERE hash IN (SELECT blake3 FROM "
        "media_upload_state);\n";
  }
  for (const char* t : kFormerTables) sql += fmt::format("DROP TABLE IF EXISTS {};\n", t);
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(db.exec(sql));
  return tx.commit();
}

Status note_held_by_server(sql::Db& db, const std::string& hash) {
  ZV_TRY_VOID(db.execute("UPDATE held_media SET on_server = 1 WHERE hash = ?1", {hash}));
  return {};
}

Status forget_held_by_server(sql::Db& db, const std::string& hash) {
  ZV_TRY_VOID(db.execute("UPDATE held_media SET on_server = 0 WHERE hash = ?1", {hash}));
  return {};
}

Result<std::uint64_t> count_photos_without_files(sql::Db& db) {
  ZV_TRY(std::int64_t n,
         db.query_value<std::int64_t>("SELECT n FROM photos_without_files WHERE id = 1"));
  return n > 0 ? std::uint64_t(n) : 0;
}

}  // namespace zv::catalog
