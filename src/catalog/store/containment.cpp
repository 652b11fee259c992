/*
 * Turns the declared parent links between tables into SQL conditions and folder paths.
 * inside_condition climbs from a table towards an outer one, and the query builders splice its
 * result in, with ?1 for the outer row's id. Only folder_of queries the database itself, climbing
 * the same links row by row.
 */
#include "zelvio/catalog/store/containment.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelvio/catalog/store/catalog_paths.h"

namespace zv::catalog {

std::string inside_condition(std::string_view table, std::string_view outer, std::string_view ids,
                             std::string_view alias) {
  if (table == outer) return fmt::format("{}id IN ({})", alias, ids);
  const Containment* c = containment_of(table);
  // "0" is false in SQL, so a table that does not lead to the outer one matches no row; callers
  // also compare with it to skip such tables.
  if (!c) return "0";
  if (c->parent == outer) return fmt::format("{}{} IN ({})", alias, c->column, ids);
  // Each level adds one nested SELECT: for A inside B inside the outer table, A's column IN
  // (SELECT id FROM B WHERE B's column IN (?1)). The alias goes on the outermost column only.
  const std::string up = inside_condition(c->parent, outer, ids);
  if (up == "0") return up;
  return fmt::format("{}{} IN (SELECT id FROM {} WHERE {})", alias, c->column, c->parent, up);
}

std::string photo_file_columns() {
  return fmt::format("{}, {}", fmt::join(kPhotoFiles, ", "), kPhotoCachedThumbnail);
}

std::vector<std::string> links_cleared_by_hand(std::string_view outer) {
  std::vector<std::string> out;
  for (const ClearedLink& l : kClearedLinks) {
    if (l.by_schema) continue;
    const std::string inside = inside_condition(l.target, outer, "?1");
    if (inside == "0") continue;
    // The subquery reads the target rows, so the statement must run before they are deleted.
    out.push_back(
        fmt::format("UPDATE {0} SET {1} = NULL WHERE {1} IN (SELECT id FROM {2} WHERE {3})",
                    l.table, l.column, l.target, inside));
  }
  return out;
}

std::vector<std::string_view> tables_within(std::string_view outer) {
  std::vector<std::string_view> out;
  for (auto it = kContainedTables.rbegin(); it != kContainedTables.rend(); ++it)
    if (inside_condition(it->table, outer, "?1") != "0") out.push_back(it->table);
  return out;
}

std::string hashes_inside_sql(std::string_view outer) {
  return fmt::format("SELECT raw_content_hash FROM photos WHERE {} AND raw_content_hash <> ''",
                     inside_condition("photos", outer, "?1"));
}

// A hash on one photo inside and one outside is left out; a hash on two photos inside comes back
// once. The subquery drops NULLs because a single NULL in a NOT IN list would keep every row from
// matching.
std::string hashes_removed_with_sql(std::string_view outer) {
  const std::string inside = inside_condition("photos", outer, "?1");
  return fmt::format(
      "SELECT DISTINCT raw_content_hash FROM photos WHERE raw_content_hash IS NOT NULL AND "
      "raw_content_hash != '' AND {0} AND raw_content_hash NOT IN (SELECT raw_content_hash FROM "
      "photos WHERE raw_content_hash IS NOT NULL AND NOT ({0}))",
      inside);
}

std::string shared_originals_sql(std::string_view outer) {
  // One pass over the other photos rather than one per original: raw_path has no index.
  return fmt::format(
      "SELECT DISTINCT o.raw_path FROM photos o WHERE o.raw_path IN (SELECT raw_path FROM photos "
      "WHERE {}) AND NOT ({})",
      inside_condition("photos", outer, "?1"), inside_condition("photos", outer, "?1", "o."));
}

std::optional<fs::path> folder_of(sql::Db& db, const fs::path& media, std::string_view table,
                                  const std::string& id) {
  const ContainedTable* own = nullptr;
  for (const ContainedTable& t : kContainedTables)
    if (t.table == table) own = &t;
  if (!own || own->folder.empty() || !is_plain_component(id)) return std::nullopt;
  fs::path below = fs::path(own->folder) / id;
  if (const Containment* c = containment_of(table)) {
    auto parent =
        db.query_optional(fmt::format("SELECT {} FROM {} WHERE id = ?1", c->column, c->child), {id},
                          [](const sql::Row& r) { return r.get<std::string>(0); });
    // A failed query and a missing row both end here, so a nested row's folder must be asked for
    // while the row exists.
    if (!parent || !*parent) return std::nullopt;
    auto outer = folder_of(db, media, c->parent, **parent);
    if (!outer) return std::nullopt;
    return *outer / below;
  }
  return media / below;
}

}  // namespace zv::catalog
