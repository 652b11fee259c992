// photo_clear_crop and photo_remove_last_transform: geometry taken back out of a photo's
// history. Neither touches the proxy file or proxy_generation.
#include "geometry_common.h"
#include "history_edits.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"

namespace zv::geometry {

using progressive_thumbnails::enqueue_thumbnail_regen;

namespace {

// The photo's rows as the journal's snapshot: [{"editType","parameterPath","parameterValue"}].
Result<std::string> history_snapshot(sql::Db& conn, const std::string& id) {
  // The rows are read in sequence order, so an entry's position in the array is the only record of
  // its place; the number itself is not written.
  auto stmt = conn.prepare(
      "SELECT edit_type, parameter_path, parameter_value FROM photo_adjustments_history "
      "WHERE photo_id = ? ORDER BY sequence ASC");
  if (!stmt) return fail("Erreur snapshot clear_crop: " + stmt.error());
  if (auto b = stmt->bind_all({id}); !b) return fail("Erreur snapshot clear_crop: " + b.error());
  ordered_json rows = ordered_json::array();
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail("Erreur snapshot clear_crop: " + step.error());
    if (!*step) break;
    const sql::Row r = stmt->row();
    auto type = r.get<std::optional<std::string>>(0);
    auto path = r.get<std::optional<std::string>>(1);
    auto value = r.get<std::optional<std::string>>(2);
    // A row with an unreadable column or a NULL value is left out without failing the snapshot. A
    // NULL type or path keeps its row and becomes JSON null below.
    if (!type || !path || !value || !*value) continue;
    ordered_json o;
    o["editType"] = *type ? ordered_json(**type) : ordered_json(nullptr);
    o["parameterPath"] = *path ? ordered_json(**path) : ordered_json(nullptr);
    o["parameterValue"] = **value;
    rows.push_back(std::move(o));
  }
  return dump_compact(rows);
}

// Deletes the crop and straighten rows, renumbers what is left and journals the result, all in one
// transaction under the catalogue lock. Any failing step returns before the commit. The lock is
// held by `g` and ends with this function, so the caller queues thumbnails without it.
Result<std::int64_t> clear_crop_under_lock(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  // Read before the deletion, because renumber_history is handed the cursor as it stood while the
  // crop rows were still there.
  const std::int64_t cursor = history_cursor(conn, id);
  // One unit: a half-renumbered history or a change without its journalled snapshot would be
  // worse than no change.
  auto tx = conn.transaction(sql::TxKind::Immediate);
  if (!tx) return fail("Erreur suppression crop/straighten edits: " + tx.error());
  ZV_TRY(const std::int64_t deleted, remove_crop_rows(conn, id));
  ZV_INFO(kCommandsLog, "[CLEAR_CROP] {} edit(s) crop/straighten supprimé(s)", deleted);
  ZV_TRY(const Renumbered r, renumber_history(conn, id, cursor));
  // Taken after the deletion and the renumbering, on the same connection, so the journal receives
  // the history as it will stand once committed.
  ZV_TRY(const std::string snapshot, history_snapshot(conn, id));
  ZV_TRY(auto event, catalog::journal_edit_event(conn, id, "snapshot", std::nullopt, std::nullopt,
                                                 snapshot, std::nullopt));
  (void)event;
  if (auto c = tx->commit(); !c) return fail("Erreur snapshot clear_crop: " + c.error());
  ZV_INFO(kCommandsLog, "[CLEAR_CROP] Terminé, {} edits restants, current_sequence={}", r.rows,
          r.cursor);
  // The cursor after renumbering, which can differ from the one read at the top.
  return r.cursor;
}

// Moves the rows above `s` down by one. Through negative numbers, so that no two rows share a
// sequence at any moment even under a UNIQUE (photo_id, sequence) index.
Status close_gap(sql::Db& conn, const std::string& id, std::int64_t s) {
  // First step: rows above the gap turn negative. With `s` = 5, rows 6 and 7 become -6 and -7.
  auto up = conn.execute(
      "UPDATE photo_adjustments_history SET sequence = -sequence WHERE photo_id = ? AND "
      "sequence > ?",
      {id, s});
  if (!up) return std::move(up).take_error();
  // Second step: -6 becomes 5 and -7 becomes 6. It picks up every negative row of the photo, so it
  // relies on there being none before the first step. The caller must already have deleted row `s`
  // and must run both steps in its transaction, or a failure between them would leave negative
  // numbers behind.
  auto down = conn.execute(
      "UPDATE photo_adjustments_history SET sequence = -sequence - 1 WHERE photo_id = ? AND "
      "sequence < 0",
      {id});
  if (!down) return std::move(down).take_error();
  return {};
}

// The answer for the caller, plus whether a row was really deleted; that flag decides if
// thumbnails are queued.
struct Removal {
  RemoveTransformResult result;
  bool removed = false;
};

// Deletes the newest geometric edit at or below the cursor, closes the gap it leaves and moves the
// cursor, as one transaction. Unlike clearing the crop, this takes out a single row and writes no
// journal event here.
Result<Removal> remove_last_under_lock(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  const std::int64_t cursor = history_cursor(conn, id);
  // Bounded by the cursor: an edit numbered above it is not a candidate, even if it is the newest
  // in the history.
  auto newest = conn.query_row(
      "SELECT sequence, edit_type FROM photo_adjustments_history WHERE photo_id = ? AND "
      "sequence <= ? AND edit_type IN ('crop', 'straighten', 'rotation', 'flip', 'orientation', "
      "'orientation90') ORDER BY sequence DESC LIMIT 1",
      {id, cursor}, [](const sql::Row& r) -> Result<std::pair<std::int64_t, std::string>> {
        ZV_TRY(auto s, r.get<std::int64_t>(0));
        ZV_TRY(auto t, r.get<std::string>(1));
        return std::pair{s, t};
      });
  Removal out;
  // Set up front so that the answer for "nothing to remove" still carries the unchanged cursor,
  // with no removed type.
  out.result.new_sequence = cursor;
  if (!newest) {
    ZV_WARN(kCommandsLog, "Aucune transformation trouvée à undoer pour photo {}", id);
    return out;
  }
  const auto [s, type] = *newest;
  ZV_INFO(kCommandsLog, "[photo_remove_last_transform] Suppression {} à seq={}", type, s);
  auto tx = conn.transaction(sql::TxKind::Immediate);
  if (!tx) return fail("Erreur suppression transformation: " + tx.error());
  auto del = conn.execute(
      "DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence = ?", {id, s});
  if (!del) return fail("Erreur suppression transformation: " + del.error());
  if (auto gap = close_gap(conn, id, s); !gap) return fail("Erreur reindexing: " + gap.error());
  // The query above guarantees `s` <= cursor, so the cursor drops by one and keeps naming the same
  // edit. With cursor 7 and `s` = 5, old row 7 is now row 6, and so is the cursor. If `s` was the
  // cursor itself, it falls back to the preceding number.
  const std::int64_t moved = cursor >= s ? cursor - 1 : cursor;
  auto upd = conn.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", {moved, id});
  if (!upd) return fail("Erreur mise à jour current_sequence: " + upd.error());
  if (auto c = tx->commit(); !c) return fail("Erreur mise à jour current_sequence: " + c.error());
  // Counts only up to the moved cursor, so a crop numbered above it does not count as remaining.
  // This runs after the commit: a failed count reads as zero and does not turn the finished
  // removal into an error.
  auto crops = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND "
      "edit_type IN ('crop', 'straighten')",
      {id, moved});
  const std::int64_t remaining = crops ? *crops : 0;
  ZV_INFO(kCommandsLog,
          "Suppression transform {} (seq={}) pour photo {} + ré-indexing. current_seq: {} → {}, "
          "remaining_crops: {}",
          type, s, id, cursor, moved, remaining);
  out.removed = true;
  out.result = {type, moved, remaining > 0};
  return out;
}

}  // namespace

// `removedType` is null when no transformation was found, which is how a reader of the JSON tells
// that case from a removal.
ordered_json RemoveTransformResult::to_json() const {
  ordered_json o;
  o["removedType"] = removed_type ? ordered_json(*removed_type) : ordered_json(nullptr);
  o["newSequence"] = new_sequence;
  o["hasRemainingCrop"] = has_remaining_crop;
  return o;
}

Result<std::int64_t> photo_clear_crop(CatalogState& state, const host::App& app,
                                      const std::string& photo_id) {
  ZV_INFO(kCommandsLog, "[CLEAR_CROP] Suppression du crop pour photo={}", photo_id);
  ZV_TRY(const std::int64_t cursor, clear_crop_under_lock(state, photo_id));
  // Queued only after the commit and with the lock released, so the regeneration starts from the
  // stored history.
  enqueue_thumbnail_regen(app, photo_id);
  return cursor;
}

Result<RemoveTransformResult> photo_remove_last_transform(CatalogState& state, const host::App& app,
                                                          const std::string& photo_id) {
  ZV_TRY(const Removal r, remove_last_under_lock(state, photo_id));
  // Without a removal the history is unchanged, so existing thumbnails still match and nothing is
  // queued.
  if (r.removed) enqueue_thumbnail_regen(app, photo_id);
  return r.result;
}

}  // namespace zv::geometry
