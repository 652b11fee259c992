/*
 * Reads catalogue rows as JSON for building a package, and supplies the catalogue lock and schema
 * version used around it. Both row queries get their columns from table_columns and pass the same
 * list to row_to_json, so names and values line up.
 */
#include "zelvio/envoi/row_source.h"

#include "zelvio/receiver/projection.h"

namespace zv::envoi {
namespace {

std::string joined(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace

// Fails in two ways: the lock can't be taken, or it is taken but no catalogue is open. Callers can
// therefore use the catalogue behind the guard without testing it again.
Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  ZV_TRY(auto guard, state.inner.lock());
  if (!*guard) return fail("Aucun catalogue ouvert.");
  return guard;
}

Result<std::uint32_t> read_schema_version(sql::Db& conn) {
  // An empty version table counts as version 0.
  ZV_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  ZV_TRY(bool has, st.step());
  if (!has) return 0u;
  ZV_TRY(std::int64_t v, st.row().get<std::int64_t>(0));
  return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::string>> CatalogRowSource::table_columns(const std::string& table) {
  // The name goes into the statement text: only the replicated tables pass.
  if (!receiver::is_replicated_table(table)) return fail("table inconnue : " + table);
  // Columns are looked up once per table and kept for the life of this object.
  if (auto it = columns_.find(table); it != columns_.end()) return it->second;
  ZV_TRY(auto cols, receiver::replicated_columns(conn_, table));
  columns_[table] = cols;
  return cols;
}

Result<std::optional<json>> CatalogRowSource::row_by_id(const std::string& table,
                                                        const std::string& id) {
  // This call also vets the table name, so it must come before the name is joined into the SQL.
  ZV_TRY(auto cols, table_columns(table));
  ZV_TRY(auto st, conn_.prepare("SELECT " + joined(cols) + " FROM " + table + " WHERE id = ?1"));
  ZV_TRY_VOID(st.bind(1, sql::Value(id)));
  ZV_TRY(bool has, st.step());
  if (!has) return std::optional<json>();
  ZV_TRY(json row, receiver::row_to_json(st.row(), cols));
  return std::optional<json>(std::move(row));
}

Result<std::vector<json>> CatalogRowSource::edit_events_of_photo(const std::string& photo_id) {
  ZV_TRY(auto cols, table_columns("photo_edit_events"));
  // Ties on created_at are settled by device_id and then id, which keeps the order the same
  // between reads.
  ZV_TRY(auto st, conn_.prepare("SELECT " + joined(cols) +
                                " FROM photo_edit_events WHERE photo_id = ?1 ORDER BY created_at, "
                                "device_id, id"));
  ZV_TRY_VOID(st.bind(1, sql::Value(photo_id)));
  std::vector<json> out;
  for (;;) {
    ZV_TRY(bool has, st.step());
    if (!has) break;
    ZV_TRY(json row, receiver::row_to_json(st.row(), cols));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zv::envoi
