/*
 * Finds the id of the speciality used for radiographs, by fixed id or by label, and inserts a
 * default row when none matches. The insert's own result is ignored; the second lookup decides
 * what is returned.
 */
#include "zelvio/catalog/schema/radios_speciality.h"

namespace zv::catalog {

std::optional<std::string> find_radios_speciality(sql::Db& db) {
  // Archive state sorts first: an unarchived row labelled "Radio" wins over an archived 'radios'.
  auto found = db.query_optional(
      "SELECT id FROM specialities WHERE deleted_at IS NULL AND (id = 'radios' OR "
      "lower(trim(label)) IN ('radio', 'radios', 'radiographie', 'radiographies', "
      "'radiologie')) ORDER BY is_archived, (id = 'radios') DESC, sort_order LIMIT 1",
      {}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!found.ok()) return std::nullopt;
  return *found;
}

std::optional<std::string> find_or_create_radios_speciality(sql::Db& db) {
  if (auto found = find_radios_speciality(db)) return found;
  (void)db.execute(
      "INSERT OR IGNORE INTO specialities (id, label, color, sort_order)\n"
      "VALUES ('radios', 'Radios', '#60A5FA',\n"
      "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM specialities))");
  return find_radios_speciality(db);
}

}  // namespace zv::catalog
