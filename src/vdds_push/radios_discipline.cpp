/*
 * Picks one undeleted speciality for radiography by id or label; a failed query and no match both
 * give nullopt.
 */
#include "zelvio/vdds_push/radios_discipline.h"

namespace zv::vdds_push {

std::optional<std::string> find_radios_speciality(sql::Db& db) {
  // Unarchived rows sort first, so a live label match beats an archived 'radios' id.
  auto found = db.query_optional(
      "SELECT id FROM specialities WHERE deleted_at IS NULL AND (id = 'radios' OR "
      "lower(trim(label)) IN ('radio', 'radios', 'radiographie', 'radiographies', "
      "'radiologie')) ORDER BY is_archived, (id = 'radios') DESC, sort_order LIMIT 1",
      {}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!found.ok()) return std::nullopt;
  return *found;
}

}  // namespace zv::vdds_push
