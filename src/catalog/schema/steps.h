// What the migration steps share: their table, the probes, and the log target.
#pragma once

#include <string>
#include <vector>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/core/log.h"

namespace zv::catalog::migrations {

inline constexpr const char* kLogTarget = "zelvio_lib::catalog::migrations";

struct StepContext {
  const MigrationOptions& options;
};

// One step: its statements, ending with its own version row. The runner wraps it in a
// transaction (so a step must not BEGIN or COMMIT itself; use a SAVEPOINT where a step needs a
// nested unit), and switches foreign keys off around it when the step asks.
struct Step {
  int version;
  Status (*run)(sql::Db& db, const StepContext& ctx);
  bool foreign_keys_off = false;
};

// The initial schema (version 1), one script.
Status initial_schema(sql::Db& db);
// Steps 2 to 31, and 32 to 58, each list in ascending order.
const std::vector<Step>& steps_v2_to_v31();
const std::vector<Step>& steps_v32_to_v58();

// Probes.
// Column names of a table in table order; empty for a missing table.
Result<std::vector<std::string>> table_columns(sql::Db& db, const std::string& table);
// SELECT COUNT(*) FROM pragma_table_info(table) WHERE name = column.
Result<bool> column_exists(sql::Db& db, const std::string& table, const std::string& column);
// A row from sqlite_master for that table; any failure counts as absent.
bool table_exists(sql::Db& db, const std::string& table);
// "INSERT INTO schema_version (version) VALUES (n)" (steps up to 49) or the INSERT OR IGNORE
// form (steps from 50).
Status record_version(sql::Db& db, int version);

}  // namespace zv::catalog::migrations
