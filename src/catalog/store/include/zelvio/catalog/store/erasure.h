// Deleting a patient for good: its rows, its files and its folders, whatever their trash
// state. Used by the purge of a patient's trash entry and by the immediate erasure that a
// request for erasure of personal data calls for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

// Deletes the patient row (its sessions, photos and their links go by cascade, tombstones by
// the triggers) in one transaction, then the photos' files (RAW files another patient's photo
// names by the same stored text stay), then media/<pid> and media/patients/<pid> when the id
// is one plain path component. A file that cannot be removed is logged and left. Fails with
// the database error's text, or "Erreur détachement copies: ..." / "Erreur suppression
// patient: ...", before any file is touched. `cache_dir` is the thumbnail cache folder, if
// known. The caller holds the CatalogState lock.
Status erase_patient_data(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                          const std::string& patient_id);

// The erasure of a patient at once, with secure_delete on: queues for the practice server the
// RAW content hashes that no remaining photo uses, deletes its rows (and with them the rows
// every kept table holds of them: kept_rows.h) in the same transaction, then its files and
// folders, then clears what the file still holds of them (clear_traces_of_deleted_rows). Answers
// the number of hashes queued. Nothing is deleted when it fails. The caller holds the CatalogState
// lock.
Result<std::uint64_t> patient_erase_immediate(CatalogManager& m,
                                              const std::optional<fs::path>& cache_dir,
                                              const std::string& patient_id);

// Once rows were deleted for good (a purge, an erasure, a pulled deletion): the text indexes
// segments merged, so that no entry of the deleted rows stays in their pages, then the
// write-ahead log copied into the file and truncated, so that no older copy of a page holds
// them (freed pages are zeroed: secure_delete). Outside any transaction; failures are logged
// (a reader holding the log leaves it whole until the next checkpoint).
void clear_traces_of_deleted_rows(sql::Db& db);

}  // namespace zv::catalog
