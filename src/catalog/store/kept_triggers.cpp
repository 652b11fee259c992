#include "kept_triggers.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "zelvio/catalog/store/kept_rows.h"

namespace zv::catalog {

bool is_current(const KeptTrigger& t, const std::string& text) {
  // SQLite keeps the text from the name on, after "CREATE TRIGGER ".
  return text == "CREATE TRIGGER " + t.name + t.rest;
}

std::string remake_triggers(const std::vector<KeptTrigger>& triggers) {
  std::string sql;
  for (const KeptTrigger& t : triggers)
    sql += "DROP TRIGGER IF EXISTS " + t.name + ";\nCREATE TRIGGER " + t.name + t.rest + ";\n";
  return sql;
}

Result<TriggerForms> trigger_forms(sql::Db& db, const std::vector<KeptTrigger>& triggers) {
  std::string names;
  for (const KeptTrigger& t : triggers) names += (names.empty() ? "'" : ", '") + t.name + "'";
  TriggerForms forms;
  if (names.empty()) return forms;
  ZV_TRY(auto rows,
         db.query_all("SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND name "
                      "IN (" +
                          names + ")",
                      {}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
                        ZV_TRY(auto name, r.get<std::string>(0));
                        ZV_TRY(auto text, r.get<std::string>(1));
                        return std::pair(std::move(name), std::move(text));
                      }));
  for (const auto& [name, text] : rows)
    for (const KeptTrigger& t : triggers) {
      if (name != t.name) continue;
      ++forms.present;
      if (!is_current(t, text)) forms.current = false;
    }
  return forms;
}

// ---- rows that go with theirs ----

namespace {

// The kept table's rows that name `id` (OLD.id in the trigger).
std::string rows_naming(const NamedRows& r, const std::string& id) {
  const std::string only = r.only.empty() ? "" : " AND " + r.only;
  if (r.text_index)
    return fmt::format("rowid IN (SELECT id FROM {0}_content WHERE {1} {2}{3})", r.table, r.column,
                       id, only);
  return fmt::format("{} {}{}", r.column, id, only);
}

KeptTrigger gone_trigger(const NamedRows& r) {
  return {gone_trigger_name(r),
          fmt::format(" AFTER DELETE ON {} BEGIN DELETE FROM {} WHERE {}; END", r.named, r.table,
                      rows_naming(r, "= OLD.id"))};
}

// The file's tables, indexes and triggers: type and name, with the trigger's text.
Result<std::map<std::pair<std::string, std::string>, std::string>> schema_objects(sql::Db& db) {
  ZV_TRY(auto rows,
         db.query_all("SELECT type, name, COALESCE(sql, '') FROM main.sqlite_master WHERE type "
                      "IN ('table', 'index', 'trigger')",
                      {}, [](const sql::Row& r) -> Result<std::array<std::string, 3>> {
                        ZV_TRY(auto type, r.get<std::string>(0));
                        ZV_TRY(auto name, r.get<std::string>(1));
                        ZV_TRY(auto text, r.get<std::string>(2));
                        return std::array{type, name, text};
                      }));
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (auto& [type, name, text] : rows) out[{type, name}] = std::move(text);
  return out;
}

// The index that finds the rows of a deleted row, when none leads with its column.
std::string index_of(const NamedRows& r) {
  const std::string on = r.text_index ? r.table + "_content" : r.table;
  return "idx_" + on + "_by_" + r.column;
}

}  // namespace

std::string gone_trigger_name(const NamedRows& r) {
  return "trg_" + r.table + "_gone_with_" + r.named;
}

Status ensure_rows_go_with_theirs(sql::Db& db, const std::vector<NamedRows>& rules) {
  ZV_TRY(auto objects, schema_objects(db));
  std::string sql;
  for (const NamedRows& r : rules) {
    // A trigger naming a missing table would fail every deletion of the named rows.
    if (!objects.count({"table", r.table})) continue;
    if (!r.indexed && !objects.count({"index", index_of(r)}))
      sql += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});\n", index_of(r),
                         r.text_index ? r.table + "_content" : r.table, r.column);
    const KeptTrigger t = gone_trigger(r);
    const auto stored = objects.find({"trigger", t.name});
    if (stored != objects.end() && is_current(t, stored->second)) continue;
    // Deleted while no trigger of this form took its rows: those rows go now.
    sql +=
        remake_triggers({t}) +
        fmt::format("DELETE FROM {} WHERE {};\n", r.table,
                    rows_naming(r, "NOT IN (SELECT id FROM " + r.named + " WHERE id IS NOT NULL)"));
  }
  if (sql.empty()) return {};
  // A savepoint: callers may hold a transaction of their own.
  ZV_TRY_VOID(db.exec("SAVEPOINT kept_rows_gone"));
  if (auto made = db.exec(sql); !made) {
    (void)db.exec("ROLLBACK TO kept_rows_gone; RELEASE kept_rows_gone");
    return made;
  }
  return db.exec("RELEASE kept_rows_gone");
}

}  // namespace zv::catalog
