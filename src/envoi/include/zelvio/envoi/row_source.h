// The case rows as the open catalogue holds them: a row by id and a photo's edit events, each
// a JSON object of the replicated columns. Used while the caller holds the catalogue lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"
#include "zelvio/host/runtime.h"
#include "zelvio/sync_proto/envoi_rows.h"

namespace zv::envoi {

// The open catalogue under its lock; fails with the poisoned-lock text or
// "Aucun catalogue ouvert.".
Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state);

// The catalogue's schema version: the highest of schema_version, 0 when it holds none.
Result<std::uint32_t> read_schema_version(sql::Db& conn);

// Runs `work` on the blocking pool and waits for it; a task that ended abnormally gives its
// failure's text.
template <class F>
auto on_pool(const host::App& app, F work) -> decltype(work()) {
  auto done = app.runtime().spawn_blocking(std::move(work)).get();
  if (!done) return fail(done.error());
  return std::move(done).value();
}

class CatalogRowSource : public sync_proto::EnvoiRowSource {
 public:
  explicit CatalogRowSource(sql::Db& conn) : conn_(conn) {}
  // "table inconnue : <name>" for a table outside the replicated ones, without any SQL.
  Result<std::optional<json>> row_by_id(const std::string& table, const std::string& id) override;
  Result<std::vector<json>> edit_events_of_photo(const std::string& photo_id) override;

 private:
  Result<std::vector<std::string>> table_columns(const std::string& table);
  sql::Db& conn_;
  std::map<std::string, std::vector<std::string>> columns_;
};

}  // namespace zv::envoi
