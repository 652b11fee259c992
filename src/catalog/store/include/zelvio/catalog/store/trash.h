// The trash: rows of patients, sessions and photos marked with deleted_at, grouped by the root
// the user deleted (deleted_root). Listing, restore, purge of one root, emptying, and the
// automatic purge run when a catalogue is opened.
//
// Every function here expects the caller to hold the CatalogState lock for its whole run,
// file removals included. `cache_dir` is the thumbnail cache folder, when it is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

// Trash roots older than this many days are purged by the automatic purge.
inline constexpr int kTrashRetentionDays = 30;
// Sync tombstones older than this many days are forgotten by the automatic purge.
inline constexpr int kTombstoneRetentionDays = 45;

// Puts the row `id` of `table` (patients, sessions or photos) in the trash with every row
// inside it, as one gesture whose root it is; a row already in the trash stays in its own
// gesture. Fails with "Erreur corbeille <rows>: <error>", the inner rows put before staying.
Status trash_put(sql::Db& db, std::string_view table, const std::string& id);

// The trash entries, most recent deletion first (patients, then sessions, then photos among
// equal times), as the array of objects the page shows. Fails with the database error's text.
Result<json> trash_list(CatalogManager& m, const std::optional<fs::path>& cache_dir);

// The ids of the trash roots: patients, then sessions, then photos. With `expired`, only the
// roots deleted more than kTrashRetentionDays ago.
Result<std::vector<std::string>> list_trash_roots(CatalogManager& m, bool expired);

// Brings back every row of the root. An id that names no root changes nothing and succeeds.
// Fails with "Erreur restauration <table>: <error>"; tables restored before stay restored.
Status trash_restore(CatalogManager& m, const std::string& root_id);

// Deletes one trash root for good: its rows in one transaction, then its files (a file that
// cannot be removed is logged and left). "Geste introuvable dans la corbeille" when the id is
// no root; a database failure leaves every row and file in place.
Status purge_trash_root(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                        const std::string& root_id);

// Purges every root; answers how many purges succeeded (failures are skipped silently).
Result<std::uint64_t> trash_empty(CatalogManager& m, const std::optional<fs::path>& cache_dir);

// Forgets old tombstones, then purges the expired roots; failures are logged, never returned.
void purge_expired_trash(CatalogManager& m, const std::optional<fs::path>& cache_dir);

// The automatic purge of an opened catalogue, with the user's thumbnail cache folder: first
// what killed runs left (unfinished imports, abandoned temporaries, removal lists), then the
// expired trash. The opening's task calls it once, under the CatalogState lock.
void run_automatic_purges(CatalogManager& m);

}  // namespace zv::catalog
