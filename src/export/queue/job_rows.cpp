/*
 * Reads what an export job needs from the catalogue tables: photo rows with their paths and view
 * label, recipe names and scenario step names. The two list queries share one helper that builds
 * an IN clause with a bound parameter per id. All of them work on the caller's connection, and the
 * photo rows are put back into request order afterwards because SQL does not promise any order for
 * IN.
 */
#include <map>

#include "common.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/export/queue/sources.h"

namespace zv::export_queue {
namespace {

// Three ids give "?,?,?". No ids give an empty string and so "IN ()", which SQLite accepts as
// matching nothing.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

Result<sql::Stmt> prepare_in(sql::Db& db, const std::string& sql,
                             const std::vector<std::string>& ids) {
  auto st = db.prepare(sql);
  if (!st) return fail("SQL error: " + st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // SQLite numbers parameters from 1, hence i + 1.
    auto b = st->bind(int(i + 1), ids[i]);
    if (!b) return fail("Query error: " + b.error());
  }
  return st;
}

std::optional<std::string> stored_path(const fs::path& root, const std::optional<std::string>& v) {
  // An empty column counts as no path; resolving it would give a path for a file that does not
  // exist.
  if (!v || v->empty()) return std::nullopt;
  return catalog::resolve_catalog_path(root, *v).string();
}

}  // namespace

Result<std::vector<ExportPhotoRow>> export_photo_rows(sql::Db& db, const fs::path& root,
                                                      const std::vector<std::string>& ids) {
  ZV_TRY(sql::Stmt st,
         prepare_in(db,
                    "SELECT p.id, p.original_filename, p.proxy_path, p.raw_path, "
                    "COALESCE(st.name, cl.label_text) FROM photos p LEFT JOIN custom_labels cl "
                    "ON p.label_id = cl.id LEFT JOIN shooting_scenario_steps st ON st.id = "
                    "p.scenario_step_id WHERE p.id IN (" +
                        placeholders(ids.size()) + ")",
                    ids));
  std::map<std::string, ExportPhotoRow> by_id;
  while (true) {
    auto has = st.step();
    // A failed step ends the reading like the last row does, and the rows read so far are kept.
    if (!has || !*has) break;
    const sql::Row row = st.row();
    auto id = row.get<std::string>(0);
    auto name = row.get<std::string>(1);
    auto proxy = row.get<std::optional<std::string>>(2);
    auto raw = row.get<std::optional<std::string>>(3);
    auto label = row.get<std::optional<std::string>>(4);
    // These test whether the column could be read, not whether it is NULL: a photo with a NULL
    // proxy path still passes, with an empty optional inside.
    if (!id || !name || !proxy || !raw || !label) continue;
    by_id[*id] =
        ExportPhotoRow{*id, *name, stored_path(root, *proxy), stored_path(root, *raw), *label};
  }
  std::vector<ExportPhotoRow> out;
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    // Each row is erased once taken, so a repeated id finds nothing the second time: a, b, a gives
    // a, b.
    if (it == by_id.end()) continue;
    out.push_back(std::move(it->second));
    by_id.erase(it);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> export_recipe_names(
    sql::Db& db, const std::vector<std::string>& ids) {
  ZV_TRY(sql::Stmt st, prepare_in(db,
                                  "SELECT id, name FROM export_recipes WHERE id IN (" +
                                      placeholders(ids.size()) + ")",
                                  ids));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto has = st.step();
    if (!has || !*has) break;
    auto id = st.row().get<std::string>(0);
    auto name = st.row().get<std::string>(1);
    if (id && name) out.emplace_back(*id, *name);
  }
  return out;
}

Result<std::string> scenario_view_name(sql::Db& db, const std::string& step_id) {
  return db.query_value<std::string>("SELECT name FROM shooting_scenario_steps WHERE id = ?1",
                                     {step_id});
}

}  // namespace zv::export_queue
