/*
 * Writes, lists and deletes the rows of the export_history table through the catalogue's
 * connection. Each operation takes the catalogue lock first and keeps it until it returns, so a
 * statement is prepared, stepped and read under one lock. A listing turns each row into an entry
 * through entry_from_row, and to_json gives that entry its outward form. A failed lock is passed
 * on as it is, while a failed statement gets the operation's own message in front.
 */
#include "zelvio/export/queue/history.h"

#include "common.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/records/records.h"

namespace zv::export_queue {

using export_records::format_export_time;
using export_records::parse_recipe_timestamp;
namespace {

// Columns are read by position, so these indexes must follow the SELECT in list_export_history;
// swapping two columns of the same type there would fill the wrong fields without an error.
Result<ExportHistoryEntry> entry_from_row(const sql::Row& row) {
  ExportHistoryEntry e;
  ZV_TRY(e.id, row.get<std::string>(0));
  ZV_TRY(e.recipe_name, row.get<std::optional<std::string>>(1));
  ZV_TRY(e.destination_type, row.get<std::optional<std::string>>(2));
  ZV_TRY(e.destination_detail, row.get<std::optional<std::string>>(3));
  ZV_TRY(auto count, row.get<std::optional<std::int32_t>>(4));
  ZV_TRY(auto size, row.get<std::optional<std::int64_t>>(5));
  ZV_TRY(auto status, row.get<std::optional<std::string>>(6));
  ZV_TRY(e.error_message, row.get<std::optional<std::string>>(7));
  ZV_TRY(auto duration, row.get<std::optional<std::int64_t>>(8));
  // An unreadable created_at lists as the time of the listing.
  auto created = row.get<std::optional<std::string>>(9);
  // NULL is accepted in these columns: a row with no count and no status lists as 0 photos and
  // "unknown". A failed read has already returned above.
  e.photos_count = count.value_or(0);
  e.total_size_bytes = size.value_or(0);
  e.status = status.value_or("unknown");
  e.duration_ms = duration.value_or(0);
  // A failed read and a NULL both arrive here as nullopt, so a bad date never costs the row.
  e.created_at = parse_recipe_timestamp(created ? *created : std::nullopt);
  return e;
}

}  // namespace

ordered_json ExportHistoryEntry::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["recipeName"] = opt_json(recipe_name);
  j["destinationType"] = opt_json(destination_type);
  j["destinationDetail"] = opt_json(destination_detail);
  j["photosCount"] = photos_count;
  j["totalSizeBytes"] = total_size_bytes;
  j["status"] = status;
  j["errorMessage"] = opt_json(error_message);
  j["durationMs"] = duration_ms;
  j["createdAt"] = format_export_time(created_at);
  return j;
}

Result<std::string> add_export_history_entry(catalog::CatalogState& state,
                                             const ExportHistoryInput& in) {
  ZV_TRY(auto g, lock_catalog(state));
  const std::string id = uuid_v4();
  // created_at is not among the inserted columns, so its value is left to the table.
  auto r = (*g)->conn.execute(
      "INSERT INTO export_history (id, recipe_name, destination_type, destination_detail, "
      "photos_count, total_size_bytes, status, error_message, duration_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, in.recipe_name, in.destination_type, in.destination_detail, in.photos_count,
       in.total_size_bytes, in.status, in.error_message, in.duration_ms});
  if (!r) return fail("Erreur ajout historique: " + r.error());
  return id;
}

Result<std::vector<ExportHistoryEntry>> list_export_history(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  // Sorting uses the stored created_at, not the parsed one: an entry shown with the time of the
  // listing can still stand far down.
  auto st = (*g)->conn.prepare(
      "SELECT id, recipe_name, destination_type, destination_detail, photos_count, "
      "total_size_bytes, status, error_message, duration_ms, created_at FROM export_history "
      "ORDER BY created_at DESC LIMIT 100");
  if (!st) return fail("SQL prepare error: " + st.error());
  std::vector<ExportHistoryEntry> out;
  while (true) {
    auto has = st->step();
    if (!has) return fail("Row parse error: " + has.error());
    if (!*has) break;
    auto e = entry_from_row(st->row());
    // One unreadable row fails the whole listing, and the entries gathered so far are dropped.
    if (!e) return fail("Row parse error: " + e.error());
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<bool> delete_export_history_entry(catalog::CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute("DELETE FROM export_history WHERE id = ?1", {id});
  if (!r) return fail("Erreur suppression: " + r.error());
  // An unknown id deletes 0 rows and answers false, not an error.
  return *r > 0;
}

// Deletes beyond what a listing shows: with 250 rows, 100 are listed but 250 go.
Result<std::int64_t> clear_export_history(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute("DELETE FROM export_history");
  if (!r) return fail("Erreur vidage historique: " + r.error());
  print_line("[ExportHistory] " + std::to_string(*r) + " entrées supprimées de l'historique");
  return *r;
}

}  // namespace zv::export_queue
