// The bodies of the preset commands: their statements over table proxy_presets.
#include "zelvio/catalog/photos/proxy_presets.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

// Fails when the lock can't be had and when no catalogue is open, so a caller that gets the guard
// may use (*g)->conn without another check. Callers keep it in g until they return, which holds
// the lock for the whole command.
Result<CatalogGuard> lock_presets(CatalogState& state) {
  auto g = state.inner.lock();
  if (!g) return fail("Database lock error: " + g.error());
  if (!**g) return fail(kCatalogNotOpen);
  return std::move(g).value();
}

// Used on create, where an absent adjustment is stored as 0.0. An update leaves the column out
// instead.
sql::Value adjustment_value(const std::optional<float>& v) {
  return v ? sql::Value(*v) : sql::Value(0.0);
}

// The statement of preset_get: the 48 columns in the order read_proxy_preset reads them.
const std::string& select_full_sql() {
  // Built on the first call and kept. There are 3 leading columns, 40 adjustments and 5 trailing
  // ones, which puts the curve at index 43 and the document at 47; read_proxy_preset finds them by
  // those numbers.
  static const std::string sql = [] {
    std::string s = "SELECT id, name, description";
    for (const auto& f : preset_adjustment_fields()) s += std::string(", ") + f.column;
    s += ", luma_curve_json, is_default_for_raw_import, created_at, updated_at, adjustments_json "
         "FROM proxy_presets WHERE id = ?";
    return s;
  }();
  return sql;
}

// Each turn of the loop adds one column and one mark, so both lists end at 3 + 40 + 2 = 45
// entries. The default flag and the two time stamps are not named and take the table's defaults.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string cols = "id, name, description", marks = "?, ?, ?";
    for (const auto& f : preset_adjustment_fields()) {
      cols += std::string(", ") + f.column;
      marks += ", ?";
    }
    return "INSERT INTO proxy_presets (" + cols + ", luma_curve_json, adjustments_json) VALUES (" +
           marks + ", ?, ?)";
  }();
  return sql;
}

}  // namespace

Result<ordered_json> preset_list(CatalogState& state) {
  ZV_TRY(auto g, lock_presets(state));
  auto st = (*g)->conn.prepare(
      "SELECT id, name, description, is_default_for_raw_import, created_at, updated_at "
      "FROM proxy_presets ORDER BY created_at DESC");
  if (!st) return fail("Failed to prepare query: " + st.error());
  ordered_json out = ordered_json::array();
  while (true) {
    // A step gives an error, true for a row or false at the end. An error halfway drops the rows
    // gathered so far, so the page gets the full list or none.
    auto more = st->step();
    if (!more) return fail("Failed to collect results: " + more.error());
    if (!*more) break;
    auto row = read_proxy_preset_summary(st->row());
    if (!row) return fail("Failed to collect results: " + row.error());
    out.push_back(std::move(row).value());
  }
  return out;
}

Result<ordered_json> preset_get(CatalogState& state, const std::string& preset_id) {
  ZV_TRY(auto g, lock_presets(state));
  // The reader runs inside query_row, so a column it can't read is reported under the same prefix
  // as a missing row.
  auto r = (*g)->conn.query_row(select_full_sql(), {preset_id}, read_proxy_preset);
  if (!r) return fail("Preset not found: " + r.error());
  return r;
}

Result<std::string> preset_create(CatalogState& state, const PresetParams& p) {
  ZV_TRY(auto g, lock_presets(state));
  const std::string id = "preset_" + uuid_v4();
  // The only field that creation insists on; an empty string passes.
  if (!p.name) return fail("Name is required");
  // Values are matched to insert_sql by position alone: id, name, description, the adjustments in
  // field table order, curve, document.
  sql::Params values{id, *p.name, p.description};
  for (const auto& v : p.adjustments) values.push_back(adjustment_value(v));
  // A missing curve is stored as the text "null", which read_stored_curve takes as no curve, just
  // like NULL.
  values.push_back(p.luma_curve_points ? curve_points_to_json(*p.luma_curve_points) : "null");
  values.push_back(p.adjustments_json);
  auto r = (*g)->conn.execute(insert_sql(), values);
  if (!r) return fail("Failed to insert preset: " + r.error());
  return id;
}

Status preset_update(CatalogState& state, const std::string& preset_id, const PresetParams& p) {
  ZV_TRY(auto g, lock_presets(state));
  std::vector<std::string> sets;
  sql::Params values;
  // Adds the assignment and its value together, so the nth mark belongs to the nth value. Column
  // names come from literals or the field table; what the page sent is only bound.
  auto set = [&](const char* column, sql::Value v) {
    sets.push_back(std::string(column) + " = ?");
    values.push_back(std::move(v));
  };
  // An absent field leaves its column alone. JSON null also reads as absent, so an update can't
  // turn a description back to NULL.
  if (p.name) set("name", *p.name);
  if (p.description) set("description", *p.description);
  const auto& fields = preset_adjustment_fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (p.adjustments[i]) set(fields[i].column, *p.adjustments[i]);
  if (p.luma_curve_points) set("luma_curve_json", curve_points_to_json(*p.luma_curve_points));
  if (p.adjustments_json) set("adjustments_json", *p.adjustments_json);
  // With nothing to change the call succeeds without touching updated_at or checking that the
  // preset exists.
  if (sets.empty()) return {};

  std::string sql = "UPDATE proxy_presets SET ";
  // The comma after each assignment is right because updated_at follows. A name alone gives "SET
  // name = ?, updated_at = datetime('now') WHERE id = ?".
  for (const auto& s : sets) sql += s + ", ";
  sql += "updated_at = datetime('now') WHERE id = ?";
  // Pushed last because the mark for the id is the last in the statement.
  values.push_back(preset_id);
  auto r = (*g)->conn.execute(sql, values);
  if (!r) return fail("Failed to update preset: " + r.error());
  return {};
}

Status preset_delete(CatalogState& state, const std::string& preset_id) {
  ZV_TRY(auto g, lock_presets(state));
  // Deleting an id that isn't there succeeds too.
  auto r = (*g)->conn.execute("DELETE FROM proxy_presets WHERE id = ?", {preset_id});
  if (!r) return fail("Failed to delete preset: " + r.error());
  return {};
}

Status preset_set_default_for_raw(CatalogState& state, const std::string& preset_id) {
  ZV_TRY(auto g, lock_presets(state));
  sql::Db& conn = (*g)->conn;
  // Clearing comes first so that at most one preset keeps the flag; in the other order this
  // statement would wipe the new default as well.
  auto cleared = conn.execute("UPDATE proxy_presets SET is_default_for_raw_import = 0");
  if (!cleared) return fail("Failed to clear defaults: " + cleared.error());
  auto set = conn.execute("UPDATE proxy_presets SET is_default_for_raw_import = 1 WHERE id = ?",
                          {preset_id});
  if (!set) return fail("Failed to set default: " + set.error());
  return {};
}

}  // namespace zv::catalog
