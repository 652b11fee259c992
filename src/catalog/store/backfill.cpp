#include "zelvio/catalog/backfill.h"

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "catalog_paths.h"
#include "zelvio/catalog/catalog_manager.h"
#include "zelvio/core/hashing.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

struct PendingRow {
  std::string id;
  std::string raw_path;
};

// The catalogue listed at the start, still the one open. A weak reference, so that a run does
// not keep a replaced catalogue's connection alive; an expired one never compares equal.
Result<CatalogGuard> lock_same_catalog(CatalogState& state,
                                       const std::weak_ptr<CatalogManager>& listed) {
  ZV_TRY(auto g, lock_open_catalog(state));
  auto was = listed.lock();
  if (!was || was.get() != g->get()) return fail(kCatalogReplaced);
  return g;
}

}  // namespace

Result<std::uint64_t> run_raw_hash_backfill(const host::App& app) {
  auto state = app.try_state<CatalogState>();
  if (!state) return fail(kCatalogNotOpen);
  std::weak_ptr<CatalogManager> listed;
  std::vector<PendingRow> rows;
  {
    ZV_TRY(auto g, lock_open_catalog(*state));
    listed = *g;
    ZV_TRY(rows,
           (*g)->conn.query_all("SELECT id, raw_path FROM photos WHERE raw_content_hash IS NULL "
                                "AND raw_path IS NOT NULL AND raw_path != ''",
                                {}, [](const sql::Row& r) -> Result<PendingRow> {
                                  ZV_TRY(auto id, r.get<std::string>(0));
                                  ZV_TRY(auto raw, r.get<std::string>(1));
                                  return PendingRow{std::move(id), std::move(raw)};
                                }));
  }
  const std::uint64_t total = rows.size();
  if (total == 0) return std::uint64_t(0);
  ZV_INFO(kLog, "[backfill_raw_hashes] {} RAW à hasher", total);
  std::uint64_t done = 0, missing = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& row = rows[i];
    Result<fs::path> path = fs::path();
    {
      ZV_TRY(auto g, lock_same_catalog(*state, listed));
      path = resolve_inside_root((*g)->config.root_path, row.raw_path);
    }
    if (!path) {
      ZV_WARN(kLog, "[backfill_raw_hashes] {} ({}) — ignoré", path.error(), row.id);
      ++missing;
      continue;
    }
    std::error_code ec;
    (void)fs::status(*path, ec);
    if (ec) {
      ZV_WARN(kLog, "[backfill_raw_hashes] RAW introuvable pour {} ({}) — ignoré", row.id,
              path->string());
      ++missing;
      continue;
    }
    auto joined =
        app.runtime().spawn_blocking([p = *path] { return hashing::hash_file_blake3(p); }).get();
    if (!joined) {
      ZV_WARN(kLog, "[backfill_raw_hashes] spawn échoué {}: {}", row.id, joined.error());
      continue;
    }
    if (!*joined) {
      ZV_WARN(kLog, "[backfill_raw_hashes] hash échoué {}: {}", row.id, joined->error());
      continue;
    }
    {
      ZV_TRY(auto g, lock_same_catalog(*state, listed));
      ZV_TRY_VOID((*g)->conn.execute("UPDATE photos SET raw_content_hash = ? WHERE id = ?",
                                     {**joined, row.id}));
    }
    ++done;
    if (done % 25 == 0 || i + 1 == total)
      (void)app.emit(kRawHashBackfillEvent,
                     json{{"done", done}, {"missing", missing}, {"total", total}});
  }
  ZV_INFO(kLog, "[backfill_raw_hashes] Terminé: {} hashés, {} RAW manquants", done, missing);
  return done;
}

void raw_hash_backfill_task(const host::App& app) {
  auto r = run_raw_hash_backfill(app);
  if (!r)
    ZV_WARN(kLog, "[catalog_open] backfill raw_content_hash interrompu: {}", r.error());
  else if (*r > 0)
    ZV_INFO(kLog, "[catalog_open] backfill raw_content_hash: {} RAW hashés", *r);
}

}  // namespace zv::catalog
