// Putting a patient, a session or a photo in the trash, with everything inside it.
#include <fmt/format.h>

#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/trash.h"

namespace zv::catalog {

namespace {

// What a failure names: the root itself, or the rows inside it.
std::string_view what_of(std::string_view table, bool root) {
  if (table == "photos") return root ? "photo" : "photos";
  if (table == "sessions") return root ? "séance" : "séances";
  if (table == "patients") return root ? "patient" : "patients";
  return table;
}

}  // namespace

Status trash_put(sql::Db& db, std::string_view table, const std::string& id) {
  // Inner rows first: a failure leaves no trashed row above a live one.
  for (std::string_view t : tables_within(table)) {
    auto r = db.execute(
        fmt::format("UPDATE {} SET deleted_at = datetime('now'), deleted_root = ?1 WHERE "
                    "deleted_at IS NULL AND {}",
                    t, inside_condition(t, table, "?1")),
        {id});
    if (!r) return fail(fmt::format("Erreur corbeille {}: {}", what_of(t, t == table), r.error()));
  }
  return {};
}

}  // namespace zv::catalog
