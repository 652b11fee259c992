// The background filling of photos.raw_content_hash for photos imported before the column
// existed: each RAW file is hashed (BLAKE3) off the catalogue lock, and the hash stored.
#pragma once

#include <cstdint>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

inline constexpr const char* kRawHashBackfillEvent = "raw-hash-backfill-progress";
// The answer when another catalogue was opened or created while the run went on.
inline constexpr const char* kCatalogReplaced = "Catalogue remplacé pendant le traitement";

// One pass over the photos without a hash that have a RAW path. Locks CatalogState (found
// through `app`) only to list, to resolve one path and to store one hash; hashing runs on the
// blocking pool. Emits "raw-hash-backfill-progress" {done, missing, total} every 25 stored
// hashes and for the last row. Answers the number of hashes stored, or "Catalogue non ouvert",
// kCatalogReplaced, or a database error's text; hashes stored before a stop stay.
// Runs on a task of the runtime (it waits for the blocking pool).
Result<std::uint64_t> run_raw_hash_backfill(const host::App& app);

// The task the opening of a catalogue starts: one run, its outcome logged.
void raw_hash_backfill_task(const host::App& app);

}  // namespace zv::catalog
