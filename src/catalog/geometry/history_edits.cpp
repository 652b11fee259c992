/*
 * Reads, prunes and renumbers one photo's edit history with SQL on a connection the caller
 * supplies. A removal reads the cursor first, deletes the crop rows, then renumbers with that old
 * cursor, because the deletion leaves gaps and does not touch current_sequence. None of these
 * functions opens a transaction, so a caller that needs all or nothing must hold one around the
 * whole sequence.
 */
#include "history_edits.h"

#include <algorithm>

namespace zv::geometry {

std::int64_t history_cursor(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_value<std::int64_t>(
      "SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?", {photo_id});
  return r ? *r : -1;
}

std::int64_t history_last_sequence(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) FROM photo_adjustments_history WHERE photo_id = ?",
      {photo_id});
  return r ? *r : -1;
}

Result<std::int64_t> remove_crop_rows(sql::Db& conn, const std::string& photo_id) {
  auto del = conn.execute(
      "DELETE FROM photo_adjustments_history WHERE photo_id = ? AND edit_type IN ('crop', "
      "'straighten')",
      {photo_id});
  if (!del) return fail("Erreur suppression crop/straighten edits: " + del.error());
  auto clear = conn.execute(
      "UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
      "cumulative_crop_width = NULL, cumulative_crop_height = NULL, "
      "cumulative_crop_rotation = NULL, baked_transforms = '{}' WHERE id = ?",
      {photo_id});
  if (!clear) return fail("Erreur clear crop DB: " + clear.error());
  return *del;
}

// With sequences 0, 2 and 3 left and an old cursor of 2, the second column reads 1, 1, 0: the rows
// become 0, 1, 2 and the cursor 1. When no row is at or below the old cursor, the cursor stays -1.
Result<Renumbered> renumber_history(sql::Db& conn, const std::string& photo_id,
                                    std::int64_t old_cursor) {
  auto stmt = conn.prepare(
      "SELECT id, sequence <= ? FROM photo_adjustments_history WHERE photo_id = ? ORDER BY "
      "sequence ASC");
  if (!stmt) return fail("Erreur prepare reindex: " + stmt.error());
  if (auto b = stmt->bind_all({old_cursor, photo_id}); !b)
    return fail("Erreur query reindex: " + b.error());
  // The ids are gathered before the first UPDATE, so the SELECT is never walking rows whose
  // sequence is being rewritten.
  std::vector<std::int64_t> ids;
  Renumbered out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail("Erreur query reindex: " + step.error());
    if (!*step) break;
    auto id = stmt->row().get<std::int64_t>(0);
    if (!id) continue;
    ids.push_back(*id);
    if (stmt->row().get<std::int64_t>(1).value_or(0)) out.cursor = std::int64_t(ids.size()) - 1;
  }
  // In ascending order each row only moves down into a number no other row holds any more.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto r = conn.execute("UPDATE photo_adjustments_history SET sequence = ? WHERE id = ?",
                          {std::int64_t(k), ids[k]});
    if (!r) return fail("Erreur reindex edit: " + r.error());
  }
  out.rows = std::int64_t(ids.size());
  auto c =
      conn.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", {out.cursor, photo_id});
  if (!c) return fail("Erreur update current_sequence: " + c.error());
  return out;
}

}  // namespace zv::geometry
