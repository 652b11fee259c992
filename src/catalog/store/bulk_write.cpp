// The kept tables' triggers are dropped for the batch (inside its transaction, so that no other
// connection ever sees them missing) and temporary triggers note each photo whose share may
// change, taking its share out before its first change; the end puts back the share of every
// noted photo as it then stands. Photos are noted by rowid, which a photo keeps through its
// changes and which a photo without an id has too. The text indexes, only ever added to, get
// the rows made or renamed in the batch once at its end: one write of each index a page, where
// each row's savepoint would make the full-text table write its pending entries.
#include "zelvio/catalog/store/bulk_write.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kept_upkeep.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kNoted = "catalog_bulk_photos";       // rowids of the photos noted
constexpr const char* kNamed = "catalog_bulk_named";        // rows a text index lacks
constexpr const char* kDeferred = "catalog_bulk_deferred";  // which upkeeps are deferred

// A table the kept tables watch: the photos themselves, the rows they lie inside, or rows that
// belong to a photo by `column`.
struct Source {
  std::string_view table, column;
};

std::string ids_of(const std::string& rows, std::string_view column) {
  std::string out;
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = rows.find(',', start);
    if (end == std::string::npos) end = rows.size();
    out += (out.empty() ? "" : ", ") + rows.substr(start, end - start) + std::string(column);
    start = end + 1;
  }
  return out;
}

const std::vector<Source>& sources() {
  static const std::vector<Source> all = [] {
    std::vector<Source> out{{"photos", ""}};
    for (const Containment* c = containment_of("photos"); c; c = containment_of(c->parent))
      out.push_back({c->parent, ""});
    for (const Attachment& a : kAttachments)
      if (a.owner == "photos") out.push_back({a.table, a.column});
    return out;
  }();
  return all;
}

// The photos (as a condition on p) that a row of the source, NEW or OLD or both ("NEW.",
// "OLD." or both as a list), counts in.
std::string photos_of(const Source& s, const std::string& rows) {
  // A photo's rowid does not change with its columns: the first row names it.
  if (s.table == "photos") return "p.rowid = " + rows.substr(0, 4) + "rowid";
  if (s.column.empty()) return inside_condition("photos", s.table, ids_of(rows, "id"), "p.");
  return "p.id IN (" + ids_of(rows, s.column) + ")";
}

std::string not_noted() { return std::string("p.rowid NOT IN (SELECT r FROM ") + kNoted + ")"; }

// The temporary triggers that note the photos of a batch under the deferred upkeeps.
std::string noting_triggers(const std::vector<const KeptUpkeep*>& deferred) {
  std::map<std::string, std::vector<std::string>> watched;  // table -> columns, each once
  for (const KeptUpkeep* u : deferred)
    for (const auto& [table, columns] : u->watched)
      for (const auto& c : split_columns(columns)) {
        auto& cs = watched[table];
        if (std::find(cs.begin(), cs.end(), c) == cs.end()) cs.push_back(c);
      }
  std::string sql;
  for (const Source& s : sources()) {
    auto w = watched.find(std::string(s.table));
    if (w == watched.end()) continue;
    auto note = [&](const std::string& op, const std::string& when_table, const std::string& rows,
                    const std::string& guard) {
      const std::string photos = fmt::format("({})", photos_of(s, rows));
      std::string body;
      for (const KeptUpkeep* u : deferred)
        body += u->share(fmt::format("{} AND {} AND ", photos, not_noted()), "-");
      body += fmt::format("INSERT OR IGNORE INTO {} SELECT p.rowid FROM photos p WHERE {};", kNoted,
                          photos);
      sql += fmt::format(
          "CREATE TEMP TRIGGER catalog_bulk_{}_{} {} WHEN {}EXISTS (SELECT 1 FROM photos p WHERE "
          "{} "
          "AND {}) BEGIN {} END;\n",
          s.table, op, when_table, guard.empty() ? "" : "(" + guard + ") AND ", photos, not_noted(),
          body);
    };
    const std::string t(s.table);
    if (t == "photos") {
      // A new photo had no share to take out; it only needs noting, once it has its rowid.
      sql += std::string(
                 "CREATE TEMP TRIGGER catalog_bulk_photos_insert AFTER INSERT ON photos "
                 "BEGIN INSERT OR IGNORE INTO ") +
             kNoted + " VALUES (NEW.rowid); END;\n";
    } else {
      note("insert", "BEFORE INSERT ON " + t, "NEW.", "");
    }
    note("delete", "BEFORE DELETE ON " + t, "OLD.", "");
    std::string columns;
    for (const auto& c : w->second) columns += (columns.empty() ? "" : ", ") + c;
    note("update", "BEFORE UPDATE OF " + columns + " ON " + t, "OLD.,NEW.", any_changed(w->second));
  }
  return sql;
}

// Text indexes note the rows to add, by rowid, under the index's name.
std::string naming_triggers(const TextUpkeep& t) {
  const std::string note = fmt::format(
      "BEGIN INSERT OR IGNORE INTO {} VALUES ('{}', NEW.rowid); END;\n", kNamed, t.index);
  return fmt::format(
      "CREATE TEMP TRIGGER catalog_bulk_{0}_insert AFTER INSERT ON {1} {2}"
      "CREATE TEMP TRIGGER catalog_bulk_{0}_update AFTER UPDATE OF {3} ON {1} WHEN {4} {2}",
      t.index, t.rows, note, t.watched, any_changed(split_columns(t.watched)));
}

// The fill of a text index narrowed to the rows noted for it.
std::string named_fill(const TextUpkeep& t) {
  return text_fill(t,
                   fmt::format("rowid IN (SELECT r FROM {} WHERE name = '{}')", kNamed, t.index));
}

std::vector<std::string> source_tables() {
  std::vector<std::string> out;
  for (const Source& s : sources()) out.emplace_back(s.table);
  return out;
}

Result<bool> in_file(sql::Db& conn, const std::vector<std::string>& tables,
                     const std::vector<std::string>& triggers) {
  std::string names;
  for (const auto& n : tables) names += (names.empty() ? "'" : ", '") + n + "'";
  for (const auto& n : triggers) names += ", '" + n + "'";
  ZV_TRY(std::int64_t n,
         conn.query_value<std::int64_t>("SELECT COUNT(*) FROM main.sqlite_master WHERE name IN (" +
                                        names + ")"));
  return n == std::int64_t(tables.size() + triggers.size());
}

Result<bool> deferring(sql::Db& conn) {
  ZV_TRY(std::int64_t n,
         conn.query_value<std::int64_t>(
             "SELECT COUNT(*) FROM temp.sqlite_master WHERE type = 'table' AND name = ?1",
             {kDeferred}));
  return n > 0;
}

}  // namespace

std::vector<std::string> kept_row_by_row() {
  return {"session_photo_stats", "held_media", "photos_without_files"};
}

Status check_watched_tables(const std::vector<KeptUpkeep>& upkeeps,
                            const std::vector<std::string>& known) {
  for (const KeptUpkeep& u : upkeeps)
    for (const auto& [table, columns] : u.watched)
      if (std::find(known.begin(), known.end(), table) == known.end())
        return fail(fmt::format(
            "écriture groupée refusée : la table tenue {} suit la table {}, dont l'écriture "
            "groupée ne sait pas retrouver les photos",
            u.tables.empty() ? "?" : u.tables.front(), table));
  return {};
}

struct BulkWrite::Guard {
  sqlite3* db;
  bool on = true;  // the upkeep deferred and not caught up yet
};

namespace {

int refuse_commit(void* guard) { return static_cast<BulkWrite::Guard*>(guard)->on ? 1 : 0; }
void rolled_back(void* guard) { static_cast<BulkWrite::Guard*>(guard)->on = false; }

Status drop_upkeep(sql::Db& conn) {
  const std::vector<KeptUpkeep> all = kept_upkeeps();
  ZV_TRY_VOID(check_watched_tables(all, source_tables()));
  const std::vector<TextUpkeep> texts = text_upkeeps();
  std::vector<const KeptUpkeep*> deferred;
  std::string sql = fmt::format(
      "CREATE TEMP TABLE {} (r INTEGER PRIMARY KEY);\nCREATE TEMP TABLE {} (name TEXT, r "
      "INTEGER, PRIMARY KEY (name, r));\nCREATE TEMP TABLE {} (kind TEXT, i INTEGER);\n",
      kNoted, kNamed, kDeferred);
  auto defer = [&](const char* kind, std::size_t i, const std::vector<std::string>& triggers) {
    sql += fmt::format("INSERT INTO {} VALUES ('{}', {});\n", kDeferred, kind, i);
    for (const auto& name : triggers) sql += "DROP TRIGGER main." + name + ";\n";
  };
  // A table missing a trigger is made again whole at the next opening: nothing to defer.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ZV_TRY(bool kept, in_file(conn, all[i].tables, all[i].trigger_names));
    if (!kept) continue;
    deferred.push_back(&all[i]);
    defer("counts", i, all[i].trigger_names);
  }
  std::string naming;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ZV_TRY(bool kept, in_file(conn, {texts[i].index}, texts[i].trigger_names));
    if (!kept) continue;
    defer("text", i, texts[i].trigger_names);
    naming += naming_triggers(texts[i]);
  }
  return conn.exec(sql + (deferred.empty() ? "" : noting_triggers(deferred)) + naming);
}

Status catch_up(sql::Db& conn) {
  ZV_TRY(bool on, deferring(conn));
  if (!on) return {};
  ZV_TRY(auto indexes,
         conn.query_all(fmt::format("SELECT kind = 'text', i FROM {} ORDER BY rowid", kDeferred),
                        {}, [](const sql::Row& r) -> Result<std::pair<bool, std::size_t>> {
                          ZV_TRY(bool text, r.get<bool>(0));
                          ZV_TRY(std::size_t i, r.get<std::size_t>(1));
                          return std::pair(text, i);
                        }));
  const std::vector<KeptUpkeep> all = kept_upkeeps();
  const std::vector<TextUpkeep> texts = text_upkeeps();
  ZV_TRY(auto noting, conn.query_all("SELECT name FROM temp.sqlite_master WHERE type = "
                                     "'trigger' AND name LIKE 'catalog_bulk_%'",
                                     {}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  std::string sql;
  for (const auto& name : noting) sql += "DROP TRIGGER temp." + name + ";\n";
  const std::string noted = std::string("p.rowid IN (SELECT r FROM ") + kNoted + ") AND ";
  for (const auto& [text, i] : indexes) {
    if (i >= (text ? texts.size() : all.size()))
      return fail("écriture groupée : table tenue inconnue");
    sql +=
        text ? named_fill(texts[i]) + texts[i].triggers : all[i].share(noted, "") + all[i].triggers;
  }
  sql += fmt::format("DROP TABLE temp.{};\nDROP TABLE temp.{};\nDROP TABLE temp.{};\n", kNoted,
                     kNamed, kDeferred);
  return conn.exec(sql);
}

void unhook(sqlite3* db) {
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
}

}  // namespace

BulkWrite::BulkWrite(sql::Db* conn, std::unique_ptr<Guard> guard)
    : conn_(conn), guard_(std::move(guard)) {}

BulkWrite::BulkWrite(BulkWrite&& o) noexcept = default;

Result<BulkWrite> BulkWrite::begin(sql::Db& conn, std::size_t rows) {
  if (rows < kBulkWriteLeast) return BulkWrite(&conn, nullptr);
  if (sqlite3_get_autocommit(conn.handle())) return fail("écriture groupée hors d'une transaction");
  ZV_TRY(bool already, deferring(conn));
  if (already) return fail("écriture groupée déjà commencée");
  // All or nothing, so that a failure leaves the caller's transaction as it was.
  ZV_TRY_VOID(conn.exec("SAVEPOINT catalog_bulk_begin"));
  Status dropped = drop_upkeep(conn);
  if (dropped) dropped = conn.exec("RELEASE catalog_bulk_begin");
  if (!dropped) {
    (void)conn.exec("ROLLBACK TO catalog_bulk_begin; RELEASE catalog_bulk_begin");
    return std::move(dropped).take_error();
  }
  auto guard = std::make_unique<Guard>(Guard{conn.handle()});
  sqlite3_commit_hook(conn.handle(), refuse_commit, guard.get());
  sqlite3_rollback_hook(conn.handle(), rolled_back, guard.get());
  return BulkWrite(&conn, std::move(guard));
}

Status BulkWrite::end() {
  if (!guard_) return {};
  if (guard_->on) {
    ZV_TRY_VOID(catch_up(*conn_));
    guard_->on = false;
  }
  unhook(guard_->db);
  guard_.reset();
  return {};
}

BulkWrite::~BulkWrite() {
  if (!guard_) return;
  if (auto s = end(); !s) {
    // Committing now would keep rows the tables do not count: the whole batch goes.
    ZV_ERROR(kDatabaseTarget, "[Catalogue] écriture groupée non rattrapée, annulée : {}",
             s.error());
    unhook(guard_->db);
    (void)conn_->exec("ROLLBACK");
  }
}

}  // namespace zv::catalog
