#include "zelvio/catalog/store/backfill.h"

#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

struct PendingRow {
  std::string id;
  std::string raw_path;
  std::int64_t rowid = 0;
};

struct HashedRow {
  std::string id;
  std::string hash;
};

// The rows still to hash; the same condition as the partial index that lists them.
constexpr const char* kMissingHash =
    "raw_content_hash IS NULL AND raw_path IS NOT NULL AND raw_path != ''";
constexpr std::int64_t kSliceRows = 500;
// Also the progress event's step.
constexpr std::uint64_t kBatchRows = 25;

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
  std::uint64_t total = 0;
  fs::path root;
  {
    ZV_TRY(auto g, lock_open_catalog(*state));
    listed = *g;
    root = (*g)->config.root_path;
    ZV_TRY(std::int64_t n, (*g)->conn.query_value<std::int64_t>(
                               std::string("SELECT COUNT(*) FROM photos WHERE ") + kMissingHash));
    total = std::uint64_t(n);
  }
  if (total == 0) return std::uint64_t(0);
  ZV_INFO(kLog, "[backfill_raw_hashes] {} RAW à hasher", total);
  std::uint64_t done = 0, missing = 0, i = 0;
  std::vector<HashedRow> hashed;
  // The hashes found are written a batch at a time, each in one transaction, the lock taken
  // for the batch only.
  auto write = [&]() -> Status {
    if (hashed.empty()) return {};
    ZV_TRY(auto g, lock_same_catalog(*state, listed));
    ZV_TRY(sql::Transaction tx, (*g)->conn.transaction(sql::TxKind::Immediate));
    for (const HashedRow& h : hashed)
      ZV_TRY_VOID((*g)->conn.execute("UPDATE photos SET raw_content_hash = ? WHERE id = ?",
                                     {h.hash, h.id}));
    ZV_TRY_VOID(tx.commit());
    hashed.clear();
    return {};
  };
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  // The rows counted at the start, read a slice at a time in table order through the index of
  // the rows still missing a hash: the lock is held for one slice, never for a scan of the table.
  while (i < total) {
    std::vector<PendingRow> rows;
    {
      ZV_TRY(auto g, lock_same_catalog(*state, listed));
      ZV_TRY(rows,
             (*g)->conn.query_all(std::string("SELECT id, raw_path, rowid FROM photos WHERE ") +
                                      kMissingHash + " AND rowid > ? ORDER BY rowid LIMIT ?",
                                  {after, std::int64_t(kSliceRows)},
                                  [](const sql::Row& r) -> Result<PendingRow> {
                                    ZV_TRY(auto id, r.get<std::string>(0));
                                    ZV_TRY(auto raw, r.get<std::string>(1));
                                    ZV_TRY(auto rowid, r.get<std::int64_t>(2));
                                    return PendingRow{std::move(id), std::move(raw), rowid};
                                  }));
    }
    if (rows.empty()) break;
    after = rows.back().rowid;
    for (const PendingRow& row : rows) {
      if (i == total) break;
      ++i;
      auto path = resolve_inside_root(root, row.raw_path);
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
      hashed.push_back(HashedRow{row.id, **joined});
      ++done;
      if (done % kBatchRows == 0 || i == total) {
        ZV_TRY_VOID(write());
        (void)app.emit(kRawHashBackfillEvent,
                       json{{"done", done}, {"missing", missing}, {"total", total}});
      }
    }
  }
  ZV_TRY_VOID(write());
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
