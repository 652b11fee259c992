// Command entries of the trash, the erasure, the cleanup of empty folders, the RAW hash
// backfill and the recovery of originals. Each reads its argument, takes the catalogue and
// hands over to the work; the work's messages are answered unchanged.
#include "zelvio/catalog/store/backfill.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/cleanup.h"
#include "zelvio/catalog/store/commands.h"
#include "zelvio/catalog/store/erasure.h"
#include "zelvio/catalog/store/recovery.h"
#include "zelvio/catalog/store/trash.h"

namespace zv::catalog {

namespace {

using cmd::Ctx;
using cmd::Mode;

Result<json> trash_list_cmd(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // ZV_TRY returns the error at once when no catalogue can be taken. The guard `g` lives to the
  // end of the function, so the whole listing is built under the lock.
  ZV_TRY(auto g, lock_open_catalog(*state));
  return trash_list(**g, thumbnail_cache_dir());
}

Result<json> trash_restore_cmd(Ctx& c) {
  auto root_id = c.req<std::string>("rootId");
  auto state = c.state<CatalogState>("state");
  ZV_TRY(auto g, lock_open_catalog(*state));
  // The restore has no value to give, so success is answered as null. An unknown root id is a
  // success too.
  ZV_TRY_VOID(trash_restore(**g, root_id));
  return json(nullptr);
}

Result<json> trash_purge_cmd(Ctx& c) {
  auto root_id = c.req<std::string>("rootId");
  auto state = c.state<CatalogState>("state");
  ZV_TRY(auto g, lock_open_catalog(*state));
  // Unlike a restore, an unknown root id is answered with an error.
  ZV_TRY_VOID(purge_trash_root(**g, thumbnail_cache_dir(), root_id));
  return json(nullptr);
}

Result<json> trash_empty_cmd(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  ZV_TRY(auto g, lock_open_catalog(*state));
  // `n` counts the roots purged, not the rows: a photo root that went along with its patient is
  // not counted again.
  ZV_TRY(auto n, trash_empty(**g, thumbnail_cache_dir()));
  return json(n);
}

Result<json> patient_erase_immediate_cmd(Ctx& c) {
  auto patient_id = c.req<std::string>("patientId");
  auto state = c.state<CatalogState>("state");
  ZV_TRY(auto g, lock_open_catalog(*state));
  // Takes a patient id, not a trash root: the patient does not have to be in the trash first.
  ZV_TRY(auto n, patient_erase_immediate(**g, thumbnail_cache_dir(), patient_id));
  return json(n);
}

Result<json> catalog_cleanup_empty_folders_cmd(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  ZV_TRY(auto g, lock_open_catalog(*state));
  // This one works on the catalogue alone, so it is not given the thumbnail cache.
  ZV_TRY(auto n, catalog_cleanup_empty_folders(**g));
  return json(n);
}

Result<json> backfill_raw_hashes_cmd(Ctx& c) {
  // No lock is taken here, unlike in the commands above: the work receives the application and
  // reaches the catalogue itself.
  ZV_TRY(auto n, run_raw_hash_backfill(c.app()));
  return json(n);
}

Result<ordered_json> catalog_recover_originals_cmd(Ctx& c) {
  auto dest_dir = c.req<std::string>("destDir");
  ZV_TRY(auto report, recover_originals(c.app(), dest_dir));
  // The ordered type keeps the report's keys in the order they were added, from "total" to "dest".
  return report.to_json();
}

}  // namespace

// The names are what callers send, so changing one breaks them. The six Sync commands hold the
// catalogue's lock for their whole run; the two that receive the application instead are Async. A
// new command has to be added here to be reachable.
void register_trash_commands(cmd::Registry& r) {
  r.add("trash_list", Mode::Sync, &trash_list_cmd);
  r.add("trash_restore", Mode::Sync, &trash_restore_cmd);
  r.add("trash_purge", Mode::Sync, &trash_purge_cmd);
  r.add("trash_empty", Mode::Sync, &trash_empty_cmd);
  r.add("patient_erase_immediate", Mode::Sync, &patient_erase_immediate_cmd);
  r.add("catalog_cleanup_empty_folders", Mode::Sync, &catalog_cleanup_empty_folders_cmd);
  r.add("backfill_raw_hashes", Mode::Async, &backfill_raw_hashes_cmd);
  r.add("catalog_recover_originals", Mode::Async, &catalog_recover_originals_cmd);
}

}  // namespace zv::catalog
