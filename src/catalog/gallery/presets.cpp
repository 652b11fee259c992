// Saved gallery searches. The parameters are stored as the record's compact JSON text and
// handed back unparsed.
#include "gallery_detail.h"
#include "gallery_ops.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

// Pinned presets come first, then the most used, with display_order settling ties. Inside the
// lambda, a column that can't be read ends the row with an error instead of leaving a half-filled
// object.
Result<ordered_json> gallery_preset_list(CatalogState& state) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  ZV_TRY(auto rows,
         (*guard)->conn.query_all(
             "SELECT id, name, description, params_json, usage_count, is_pinned, created_at\n"
             "FROM gallery_presets\n"
             "ORDER BY is_pinned DESC, usage_count DESC, display_order",
             {}, [](const sql::Row& r) -> Result<ordered_json> {
               ordered_json j = ordered_json::object();
               ZV_TRY(std::string id, r.get<std::string>(0));
               ZV_TRY(std::string name, r.get<std::string>(1));
               ZV_TRY(auto description, r.get<std::optional<std::string>>(2));
               ZV_TRY(std::string params, r.get<std::string>(3));
               ZV_TRY(std::int32_t usage, r.get<std::int32_t>(4));
               ZV_TRY(std::int64_t pinned, r.get<std::int64_t>(5));
               ZV_TRY(std::string created_at, r.get<std::string>(6));
               j["id"] = id;
               j["name"] = name;
               j["description"] = opt_json(description);
               j["paramsJson"] = params;
               j["usageCount"] = usage;
               // A stored 1 alone counts as pinned. The query sorts on the raw number, so a row
               // holding 2 would come ahead of the pinned ones and still be reported as not
               // pinned.
               j["isPinned"] = pinned == 1;
               j["createdAt"] = created_at;
               return j;
             }));
  return to_array(std::move(rows));
}

// The id is generated before the insert, so it can be returned without reading the row back. The
// insert names four columns; the usage count, pin, order and dates are left to the table's
// defaults.
Result<std::string> gallery_preset_save(CatalogState& state, const std::string& name,
                                        const std::optional<std::string>& description,
                                        const GallerySearchParams& params) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  const std::string id = uuid_v4();
  std::string text;
  // dump() throws when a text field holds invalid UTF-8. The catch turns that into a failed
  // Result, and nothing has been inserted at that point.
  try {
    text = params.to_json().dump();
  } catch (const std::exception& e) {
    return fail(std::string("Erreur sérialisation params: ") + e.what());
  }
  auto inserted = (*guard)->conn.execute(
      "INSERT INTO gallery_presets (id, name, description, params_json) VALUES (?, ?, ?, ?)",
      {id, name, sql::Value(description), text});
  if (!inserted) return fail("Erreur insertion preset: " + inserted.error());
  return id;
}

// An id that matches no row deletes nothing and still counts as success; failure means the
// statement itself could not run.
Status gallery_preset_delete(CatalogState& state, const std::string& preset_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute("DELETE FROM gallery_presets WHERE id = ?", {preset_id});
  if (!r) return fail("Erreur suppression preset: " + r.error());
  return {};
}

// The count is raised inside the statement, so no earlier read is needed: a preset at 3 goes to 4
// and may move up the next listing. datetime('now') writes UTC.
Status gallery_preset_use(CatalogState& state, const std::string& preset_id) {
  ZV_TRY(CatalogGuard guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(
      "UPDATE gallery_presets SET usage_count = usage_count + 1, last_used_at = datetime('now') "
      "WHERE id = ?",
      {preset_id});
  if (!r) return fail("Erreur mise à jour preset: " + r.error());
  return {};
}

}  // namespace zv::catalog
