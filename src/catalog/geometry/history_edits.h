// Statements on a photo's history shared by the quarter turn and the crop removals. The caller
// holds the catalogue lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::geometry {

// COALESCE(current_sequence, -1); -1 when unreadable.
std::int64_t history_cursor(sql::Db& conn, const std::string& photo_id);
// COALESCE(MAX(sequence), -1); -1 when unreadable.
std::int64_t history_last_sequence(sql::Db& conn, const std::string& photo_id);

// Deletes every crop and straighten row of the photo ("Erreur suppression crop/straighten
// edits: …"), then clears the cumulative crop and baked_transforms ("Erreur clear crop DB: …").
// Answers the number of rows deleted.
Result<std::int64_t> remove_crop_rows(sql::Db& conn, const std::string& photo_id);

struct Renumbered {
  std::int64_t rows = 0;     // the photo's rows, now numbered 0..rows-1
  std::int64_t cursor = -1;  // the new cursor
};
// Numbers the remaining rows 0..n-1 in sequence order and moves the cursor onto the last of the
// rows that were at or below `old_cursor`, so rows that had been undone stay undone ("Erreur
// prepare reindex: …", "Erreur query reindex: …", "Erreur reindex edit: …", "Erreur update
// current_sequence: …").
Result<Renumbered> renumber_history(sql::Db& conn, const std::string& photo_id,
                                    std::int64_t old_cursor);

}  // namespace zv::geometry
