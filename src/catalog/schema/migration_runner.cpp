/*
 * Brings a database from its recorded version up to the newest listed step, or to stop_at.
 * run_migrations picks the work and run_in_transaction carries out one step at a time. The runner
 * never writes version rows itself: a step has to record its own version inside its transaction,
 * or the next opening would run it again.
 */
#include "steps.h"

namespace zv::catalog {

using namespace migrations;

namespace migrations {

Result<std::vector<std::string>> table_columns(sql::Db& db, const std::string& table) {
  return db.query_all("PRAGMA table_info(" + sql::quote(table) + ")", {},
                      [](const sql::Row& r) { return r.get<std::string>(1); });
}

Result<bool> column_exists(sql::Db& db, const std::string& table, const std::string& column) {
  ZV_TRY(std::int64_t n,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                      {table, column}));
  return n > 0;
}

bool table_exists(sql::Db& db, const std::string& table) {
  auto r = db.query_value<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", {table});
  // A missing table gives no row, which query_value reports as not ok; a failed read therefore
  // also answers false.
  return r.ok();
}

Status record_version(sql::Db& db, int version) {
  // Below 50 a version recorded twice is a key error that fails the step; from 50 on the repeat is
  // ignored.
  const char* sql = version < 50 ? "INSERT INTO schema_version (version) VALUES (?1)"
                                 : "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)";
  ZV_TRY_VOID(db.execute(sql, {version}));
  return {};
}

}  // namespace migrations

Result<int> schema_version(sql::Db& db) {
  return db.query_value<int>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
}

// One unit of work with its version row: a failure rolls the whole step back.
static Status run_in_transaction(sql::Db& db, Status (*body)(sql::Db&, const StepContext&),
                                 const StepContext& ctx, bool foreign_keys_off) {
  // The foreign-key pragma is a no-op inside a transaction, so it is switched outside.
  if (foreign_keys_off) ZV_TRY_VOID(db.exec("PRAGMA foreign_keys = OFF"));
  Status result = [&]() -> Status {
    ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
    ZV_TRY_VOID(body(db, ctx));
    return tx.commit();
  }();
  if (foreign_keys_off) {
    auto on = db.exec("PRAGMA foreign_keys = ON");
    if (result.ok() && !on.ok()) return on;
  }
  return result;
}

Status run_migrations(sql::Db& db, const MigrationOptions& options) {
  ZV_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS schema_version ("
              "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))"));
  ZV_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS catalog_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  ZV_TRY(int version, schema_version(db));
  const StepContext ctx{options};
  auto stop = [&](int v) { return options.stop_at && v > *options.stop_at; };

  if (version == 0) {
    if (stop(1)) return {};
    ZV_TRY_VOID(run_in_transaction(
        db, [](sql::Db& d, const StepContext&) { return initial_schema(d); }, ctx, false));
  }
  for (const auto* list : {&steps_v2_to_v31(), &steps_v32_to_v58()}) {
    for (const Step& step : *list) {
      // version is not updated after the initial schema, so a new database still has 0 here and
      // runs each listed step.
      if (step.version <= version) continue;
      // Returning at the first step past the limit relies on the lists being in ascending order.
      if (stop(step.version)) return {};
      ZV_TRY_VOID(run_in_transaction(db, step.run, ctx, step.foreign_keys_off));
    }
  }
  return {};
}

}  // namespace zv::catalog
