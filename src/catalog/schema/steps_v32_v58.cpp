/*
 * Holds the ordered table of the later steps, together with helpers for trigger SQL and column
 * checks. The trigger builders only return text, which the caller must execute.
 * add_column_if_missing runs its statement itself, but judges by a column list passed in.
 */
#include <fmt/format.h>

#include <algorithm>

#include "v32_v58_steps.h"

namespace zv::catalog::migrations {

const std::vector<Step>& steps_v32_to_v58() {
  static const std::vector<Step> steps = {
      {32, step_v32},
      {33, step_v33},
      {34, step_v34},
      {35, step_v35},
      {36, step_v36},
      {37, step_v37},
      {38, step_v38},
      {39, step_v39},
      {40, step_v40},
      {41, step_v41},
      {42, step_v42},
      {43, step_v43},
      {44, step_v44},
      {45, step_v45},
      {46, step_v46},
      {47, step_v47},
      {48, step_v48},
      // The label table is rebuilt: dropping it with enforcement on would clear every
      // photo's label through ON DELETE SET NULL.
      {49, step_v49, /*foreign_keys_off=*/true},
      {50, step_v50},
      {51, step_v51},
      {52, step_v52},
      {53, step_v53},
      {54, step_v54},
      {55, step_v55},
      {56, step_v56},
      {57, step_v57},
      {58, step_v58},
      {59, step_v59},
      {60, step_v60},
  };
  return steps;
}

namespace {
const char* create_trigger(IfExists mode) {
  return mode == IfExists::Skip ? "CREATE TRIGGER IF NOT EXISTS" : "CREATE TRIGGER";
}
}  // namespace

std::string plain_touch_trigger(std::string_view table, IfExists mode) {
  // Stamps the row even when the update set updated_at itself. The inner UPDATE does not fire the
  // trigger again while recursive triggers are off, SQLite's default.
  return fmt::format(
      "{0} trg_{1}_updated AFTER UPDATE ON {1} FOR EACH ROW BEGIN "
      "UPDATE {1} SET updated_at = datetime('now') WHERE id = NEW.id; END;\n",
      create_trigger(mode), table);
}

std::string guarded_touch_trigger(std::string_view table, IfExists mode) {
  // Fires only if the update left updated_at unchanged, so an explicitly written time survives. IS
  // treats two nulls as equal.
  return fmt::format(
      "{0} trg_{1}_updated AFTER UPDATE ON {1} FOR EACH ROW "
      "WHEN NEW.updated_at IS OLD.updated_at BEGIN "
      "UPDATE {1} SET updated_at = datetime('now') WHERE id = NEW.id; END;\n",
      create_trigger(mode), table);
}

std::string tombstone_trigger(std::string_view table, IfExists mode, bool skip_builtin) {
  // Deleting the same id again refreshes deleted_at instead of failing on the existing tombstone.
  // With skip_builtin the table must have an is_builtin column; null counts as not built in.
  return fmt::format(
      "{0} trg_{1}_tombstone AFTER DELETE ON {1} FOR EACH ROW {2}BEGIN "
      "INSERT INTO sync_tombstones (table_name, record_id) VALUES ('{1}', OLD.id) "
      "ON CONFLICT(table_name, record_id) DO UPDATE SET deleted_at = excluded.deleted_at; "
      "END;\n",
      create_trigger(mode), table, skip_builtin ? "WHEN COALESCE(OLD.is_builtin, 0) = 0 " : "");
}

bool contains(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

Result<bool> add_column_if_missing(sql::Db& db, const std::vector<std::string>& columns,
                                   std::string_view column, std::string_view alter) {
  // The list is not updated after the ALTER, so read it again before testing the same column
  // twice.
  if (contains(columns, column)) return false;
  ZV_TRY_VOID(db.exec(alter));
  return true;
}

}  // namespace zv::catalog::migrations
