/*
 * Keeps each photo's edits as numbered rows, with a cursor in photos.current_sequence marking the
 * last one in force; -1 means none is. Rows beyond the cursor are what redo can bring back, so
 * undo and redo move the cursor without touching rows, while a new edit first removes the rows
 * beyond it. Edits, clears and undo or redo steps that move the cursor also go to the edit
 * journal. The body functions lock the catalogue for their database work, and those that request a
 * thumbnail do so once that lock's scope has ended.
 */
#include "zelvio/catalog/photos/edit_history.h"

#include <algorithm>
#include <limits>

#include "edit_history_detail.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace history {

// A NULL cursor, an unknown photo and a failed query all read as -1, so callers see "no edit in
// force" and get no error.
std::int64_t read_cursor(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_value<std::int64_t>(
      "SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?", {photo_id});
  return r ? *r : -1;
}

// MAX over no rows is NULL, so an empty history gives -1 and the first edit, numbered one higher,
// gets sequence 0.
std::int64_t read_last_sequence(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) FROM photo_adjustments_history WHERE photo_id = ?",
      {photo_id});
  return r ? *r : -1;
}

// Brings a stored cursor into the range from -1 to the last row. With last 4, a stored 7 becomes 4
// and a stored -5 becomes -1.
std::int64_t effective_cursor(std::int64_t stored, std::int64_t last) {
  return std::max<std::int64_t>(-1, std::min(stored, std::max<std::int64_t>(last, -1)));
}

// Stops at -1: from cursor 4, two steps give 2, while five or more give -1. Expects a cursor from
// effective_cursor and a count accepted by check_step_count.
std::int64_t step_back(std::int64_t cursor, std::int64_t count) {
  // cursor >= -1 and count >= 0: cursor + 1 cannot overflow, cursor - count can only go down.
  return count >= cursor + 1 ? -1 : cursor - count;
}

std::int64_t step_forward(std::int64_t cursor, std::int64_t count, std::int64_t last) {
  std::int64_t to;
  // A count too large to add simply means "as far as possible", so a caller may pass a huge count
  // to redo everything.
  if (__builtin_add_overflow(cursor, count, &to)) return last;
  return std::min(to, last);
}

// The step functions rely on this check: a negative count would turn an undo into a redo.
Status check_step_count(std::int64_t count) {
  if (count < 0) return fail("Nombre d'étapes invalide: " + std::to_string(count));
  return {};
}

// The direction comes from comparing the two positions, and the distance is journalled as text:
// from 4 to 1 is an "undo" of "3". A move that goes nowhere leaves no event.
Status journal_cursor_move(sql::Db& conn, const std::string& photo_id, std::int64_t from,
                           std::int64_t to) {
  if (to == from) return {};
  const std::int64_t steps = to > from ? to - from : from - to;
  ZV_TRY(auto id, journal_edit_event(conn, photo_id, to < from ? "undo" : "redo", std::nullopt,
                                     std::nullopt, std::to_string(steps), std::nullopt));
  (void)id;
  return {};
}

// Shared by undo and redo. The caller has already checked the count and holds the catalogue lock.
// The result carries the stored cursor as well as the effective one, because the callers log the
// former.
Result<CursorMove> move_cursor(sql::Db& conn, const std::string& photo_id, CursorStep step,
                               std::int64_t count, const std::string& failure) {
  CursorMove m{};
  m.stored = read_cursor(conn, photo_id);
  m.last = read_last_sequence(conn, photo_id);
  // Steps are counted from the effective cursor, not the stored one. With a stored 9 and last row
  // 4, one undo goes to 3; counting from 9 would give 8, a row that does not exist.
  m.from = effective_cursor(m.stored, m.last);
  m.to = step == CursorStep::back ? step_back(m.from, count) : step_forward(m.from, count, m.last);
  auto upd = conn.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", {m.to, photo_id});
  if (!upd) return fail(failure + ": " + upd.error());
  // Journals the distance really covered, not the one asked for: an undo of 10 from cursor 2 ends
  // at -1 and is recorded as 3 steps.
  ZV_TRY_VOID(journal_cursor_move(conn, photo_id, m.from, m.to));
  return m;
}

void request_thumbnail_regen(const host::App& app, const std::string& photo_id) {
  progressive_thumbnails::enqueue_thumbnail_regen(app, photo_id);
}

void request_thumbnail_regen_forced(const host::App& app, const std::string& photo_id) {
  progressive_thumbnails::enqueue_thumbnail_regen_forced(app, photo_id);
}

// The object exists only once the SAVEPOINT statement has succeeded, so its destructor has no
// failed start to undo.
Result<Savepoint> Savepoint::begin(sql::Db& conn) {
  ZV_TRY_VOID(conn.exec("SAVEPOINT edit_history"));
  return Savepoint(&conn);
}

Savepoint::~Savepoint() {
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
  // needed to close it. A null conn_ means release() has already dealt with it.
  if (conn_) (void)conn_->exec("ROLLBACK TO edit_history; RELEASE edit_history");
}

// Keeps the changes made since begin(). To be called once, as it gives up the connection.
Status Savepoint::release() {
  // Taking the pointer first disarms the destructor, whatever the outcome below.
  sql::Db* conn = std::exchange(conn_, nullptr);
  auto r = conn->exec("RELEASE edit_history");
  // Releasing an outermost savepoint is a commit in SQLite and can fail with the transaction still
  // open. The rollback closes it, and the first error is the one returned.
  if (!r) {
    (void)conn->exec("ROLLBACK TO edit_history; RELEASE edit_history");
    return r;
  }
  return {};
}

}  // namespace history

using namespace history;

namespace {

// Keeps an absent value apart from an empty one in the logs: None against Some("").
std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(\"" + *s + "\")" : "None";
}

// Runs a listing statement: every row through `read`, or the message of the step that failed.
template <class T>
Result<std::vector<T>> list_rows(sql::Db& conn, const char* sql, const sql::Params& params) {
  auto st = conn.prepare(sql);
  if (!st) return fail("Erreur préparation requête: " + st.error());
  if (auto b = st->bind_all(params); !b) return fail("Erreur requête: " + b.error());
  std::vector<T> out;
  while (true) {
    // A step has three outcomes: an error, false at the end of the rows, or true with a row ready.
    auto more = st->step();
    if (!more) return fail("Erreur collecte résultats: " + more.error());
    if (!*more) break;
    auto row = T::from_row(st->row());
    // One unreadable row fails the whole listing; the rows read so far are not returned.
    if (!row) return fail("Erreur collecte résultats: " + row.error());
    out.push_back(std::move(row).value());
  }
  return out;
}

}  // namespace

// ---- records ----

Result<HistoryEntry> HistoryEntry::from_row(const sql::Row& row) {
  // The indexes follow the column order of the SELECT statements behind photo_get_edits_body and
  // photo_get_all_history_body. Reordering columns there means changing them here.
  HistoryEntry e;
  ZV_TRY(e.id, row.get<std::int64_t>(0));
  ZV_TRY(e.timestamp, row.get<std::string>(1));
  ZV_TRY(e.parameter_path, row.get<std::optional<std::string>>(2));
  ZV_TRY(e.parameter_value, row.get<std::string>(3));
  ZV_TRY(e.sequence, row.get<std::int64_t>(4));
  ZV_TRY(e.edit_type, row.get<std::optional<std::string>>(5));
  ZV_TRY(e.edit_category, row.get<std::optional<std::string>>(6));
  return e;
}

// Absent optional fields are written as null instead of being left out, so a reader finds the same
// keys in every entry.
json HistoryEntry::to_json() const {
  return json{{"id", id},
              {"timestamp", timestamp},
              {"parameterPath", parameter_path ? json(*parameter_path) : json(nullptr)},
              {"parameterValue", parameter_value},
              {"sequence", sequence},
              {"editType", edit_type ? json(*edit_type) : json(nullptr)},
              {"editCategory", edit_category ? json(*edit_category) : json(nullptr)}};
}

Result<AdjustmentsHistoryEntry> AdjustmentsHistoryEntry::from_row(const sql::Row& row) {
  AdjustmentsHistoryEntry e;
  ZV_TRY(e.id, row.get<std::int64_t>(0));
  ZV_TRY(e.timestamp, row.get<std::string>(1));
  ZV_TRY(e.parameter_path, row.get<std::string>(2));
  ZV_TRY(e.parameter_value, row.get<std::string>(3));
  ZV_TRY(e.sequence, row.get<std::int64_t>(4));
  return e;
}

json AdjustmentsHistoryEntry::to_json() const {
  return json{{"id", id},
              {"timestamp", timestamp},
              {"parameterPath", parameter_path},
              {"parameterValue", parameter_value},
              {"sequence", sequence}};
}

// The match is exact and case-sensitive: "crop" gives "destructive", "Crop" gives nullptr. A null
// result means an unknown type, which append_edit_locked refuses. The returned strings are
// literals, so the caller frees nothing.
const char* edit_category_of(std::string_view t) {
  if (t == "adjustment" || t == "preset") return "adjustment";
  if (t == "rotation" || t == "flip" || t == "orientation" || t == "orientation90")
    return "transform";
  if (t == "zoom" || t == "pan") return "view";
  if (t == "crop" || t == "straighten") return "destructive";
  return nullptr;
}

// The text is built on the first call and the same string is returned by reference afterwards. It
// sets sixteen adjustments to 0, with no crop, no flips and rotation 0.
const std::string& reset_all_value() {
  static const std::string v = [] {
    json adjustments = json::object();
    for (const char* k : {"blacks", "brightness", "clarity", "contrast", "exposure", "grain",
                          "highlights", "noiseReduction", "saturation", "shadows", "sharpness",
                          "temperature", "tint", "vibrance", "vignette", "whites"})
      adjustments[k] = 0;
    json transforms{{"crop", nullptr}, {"flipH", false}, {"flipV", false}, {"rotation", 0}};
    return dump_compact(json{{"adjustments", adjustments}, {"transforms", transforms}});
  }();
  return v;
}

// ---- recording ----

Result<std::int64_t> append_edit_locked(sql::Db& conn, const std::string& photo_id,
                                        const std::string& edit_type,
                                        const std::optional<std::string>& parameter_path,
                                        const std::string& parameter_value) {
  // Checked before the savepoint opens, so an invalid type touches nothing in the database.
  const char* category = edit_category_of(edit_type);
  if (!category) return fail("Type d'édition invalide: " + edit_type);
  // All or nothing: a history row beyond the cursor, or a journal event without its row,
  // would make this catalogue and the replayed journal disagree.
  auto sp = Savepoint::begin(conn);
  // From here on, an early return lets the Savepoint destructor undo whatever was written.
  if (!sp) return fail("Erreur ajout édition: " + sp.error());

  // Clamping matters here: a cursor left above the last row would number the new edit after a gap.
  const std::int64_t current =
      effective_cursor(read_cursor(conn, photo_id), read_last_sequence(conn, photo_id));
  // With rows 0 to 5 and the cursor on 2, rows 3, 4 and 5 go and the new edit becomes 3. Without
  // the cut, old redo rows would mix with the new line of edits.
  auto cut =
      conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?",
                   {photo_id, current});
  if (cut && *cut > 0)
    ZV_INFO(kTarget,
            "[photo_add_edit] Troncation redo: {} édits supprimés après sequence {} pour photo {}",
            *cut, current, photo_id);
  const std::int64_t seq = current + 1;

  // The event comes before the row because the row stores the event's id.
  ZV_TRY(auto event_id, journal_edit_event(conn, photo_id, "edit", edit_type, parameter_path,
                                           parameter_value, std::nullopt));
  auto ins = conn.execute(
      "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
      "parameter_value, sequence, edit_type, edit_category, event_id) "
      "VALUES (?1, datetime('now'), ?2, ?3, ?4, ?5, ?6, ?7)",
      {photo_id, parameter_path, parameter_value, seq, edit_type, category, event_id});
  if (!ins) return fail("Erreur ajout édition: " + ins.error());

  auto moved = conn.execute(
      "UPDATE photos SET last_edited_at = datetime('now'), current_sequence = ? WHERE id = ?",
      {seq, photo_id});
  // An update that matches no row means the photo is not in the table. That counts as a failure,
  // so the history row just inserted is rolled back with the rest.
  if (!moved || *moved == 0) {
    const std::string cause = moved ? std::string(sql::kNoRows) : moved.error();
    ZV_ERROR(kTarget, "Failed to update current_sequence for photo {}: {}", photo_id, cause);
    return fail("Erreur mise à jour current_sequence: " + cause);
  }
  // Nothing is final until this succeeds, so the success messages and the returned sequence come
  // after it.
  ZV_TRY_VOID(sp->release());
  ZV_INFO(kTarget, "Updated {} rows for photo {} with current_sequence={}", *moved, photo_id, seq);
  ZV_INFO(kTarget, "Ajout édition pour photo {}: type={}, path={}, value={} (seq={}, current={})",
          photo_id, edit_type, debug_text(parameter_path), parameter_value, seq, seq);
  return seq;
}

Result<std::int64_t> photo_add_edit_body(CatalogState& state, const host::App& app,
                                         const std::string& photo_id, const std::string& edit_type,
                                         const std::optional<std::string>& parameter_path,
                                         const std::string& parameter_value) {
  std::int64_t seq = 0;
  {
    // The guard lives only in this block, so the lock is gone before the thumbnail request below.
    ZV_TRY(auto g, lock_open_catalog(state));
    ZV_TRY(seq,
           append_edit_locked((*g)->conn, photo_id, edit_type, parameter_path, parameter_value));
  }
  // The one edit that requests no thumbnail is an "adjustment" whose path is exactly
  // "annotations". Any other type or path does, as does an edit without a path.
  if (!(edit_type == "adjustment" && parameter_path && *parameter_path == "annotations"))
    request_thumbnail_regen(app, photo_id);
  return seq;
}

// Numbers the row after the highest existing one, not after the cursor, and changes neither the
// cursor nor the redo rows. With rows 0 to 4 and the cursor on 2, the new row is 5 and the cursor
// stays on 2.
Result<std::int64_t> photo_add_adjustment_to_history_body(CatalogState& state,
                                                          const std::string& photo_id,
                                                          const std::string& parameter_path,
                                                          const std::string& parameter_value) {
  ZV_TRY(auto g, lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  auto next = conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) + 1 FROM photo_adjustments_history WHERE photo_id = ?",
      {photo_id});
  const std::int64_t seq = next ? *next : 0;
  ZV_TRY(auto event_id, journal_edit_event(conn, photo_id, "edit", std::string("adjustment"),
                                           parameter_path, parameter_value, std::nullopt));
  auto ins = conn.execute(
      "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
      "sequence, event_id) VALUES (?1, ?2, ?3, ?4, ?5)",
      {photo_id, parameter_path, parameter_value, seq, event_id});
  if (!ins) return fail("Erreur ajout à l'historique: " + ins.error());
  auto upd =
      conn.execute("UPDATE photos SET last_edited_at = datetime('now') WHERE id = ?", {photo_id});
  if (!upd) return fail("Erreur mise à jour last_edited_at: " + upd.error());
  ZV_INFO(kTarget, "Ajout à l'historique pour photo {}: {} = {}", photo_id, parameter_path,
          parameter_value);
  return seq;
}

// The row numbered after_sequence itself stays. Passing -1 removes the whole history, as sequences
// start at 0.
Status photo_delete_edits_after_body(CatalogState& state, const std::string& photo_id,
                                     std::int64_t after_sequence) {
  ZV_TRY(auto g, lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  auto del =
      conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?",
                   {photo_id, after_sequence});
  if (!del) return fail("Erreur suppression édits futurs: " + del.error());
  ZV_INFO(kTarget, "Édits après sequence {} supprimés pour photo {}", after_sequence, photo_id);

  // Rows in force may have gone: the cursor follows them back onto the last row.
  const std::int64_t stored = read_cursor(conn, photo_id);
  const std::int64_t last = read_last_sequence(conn, photo_id);
  const std::int64_t cursor = effective_cursor(stored, last);
  // If the removed rows all lay beyond the cursor, it still points to an existing row and nothing
  // more is written.
  if (cursor == stored) return {};
  auto upd =
      conn.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", {cursor, photo_id});
  if (!upd) return fail("Erreur suppression édits futurs: " + upd.error());
  // Only a move back is journalled: with the cursor on 6 and deletion after 3, it lands on 3 and
  // counts as an undo of 3. A stored value below -1 raised to -1 is a correction, not a step.
  if (stored > cursor) ZV_TRY_VOID(journal_cursor_move(conn, photo_id, stored, cursor));
  return {};
}

// ---- undo and redo ----

Result<std::int64_t> photo_undo_adjustments_body(CatalogState& state, const host::App& app,
                                                 const std::string& photo_id, std::int64_t count) {
  // A bad count is refused before the catalogue is locked.
  ZV_TRY_VOID(check_step_count(count));
  std::int64_t to = -1;
  {
    ZV_TRY(auto g, lock_open_catalog(state));
    ZV_TRY(CursorMove m, move_cursor((*g)->conn, photo_id, CursorStep::back, count, "Erreur undo"));
    // Copied out because m ends with the locked block, while the position is still needed as the
    // answer.
    to = m.to;
    ZV_INFO(kTarget, "Undo {} étapes pour photo {}: {} → {}", count, photo_id, m.stored, to);
  }
  // Requested on every successful undo, even when the cursor was already at -1 and did not move.
  request_thumbnail_regen(app, photo_id);
  return to;
}

Result<std::int64_t> photo_redo_adjustments_body(CatalogState& state, const host::App& app,
                                                 const std::string& photo_id, std::int64_t count) {
  ZV_TRY_VOID(check_step_count(count));
  std::int64_t to = -1;
  {
    ZV_TRY(auto g, lock_open_catalog(state));
    // Redo stops at the last row: from cursor 2 with last row 4, a count of 9 gives 4.
    ZV_TRY(CursorMove m,
           move_cursor((*g)->conn, photo_id, CursorStep::forward, count, "Erreur redo"));
    to = m.to;
    ZV_INFO(kTarget, "Redo {} étapes pour photo {}: {} → {} (max={})", count, photo_id, m.stored,
            to, m.last);
  }
  request_thumbnail_regen(app, photo_id);
  return to;
}

// ---- listings ----

Result<std::vector<HistoryEntry>> photo_get_edits_body(CatalogState& state,
                                                       const std::string& photo_id) {
  ZV_TRY(auto g, lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  // The stored cursor needs no clamping here: one above the last row still selects all rows, and
  // -1 selects none.
  const std::int64_t current = read_cursor(conn, photo_id);
  ZV_INFO(kTarget, "photo_get_edits: photo={}, current_sequence={}", photo_id, current);
  ZV_TRY(auto rows,
         list_rows<HistoryEntry>(conn,
                                 "SELECT id, timestamp, parameter_path, parameter_value, sequence, "
                                 "edit_type, edit_category FROM photo_adjustments_history "
                                 "WHERE photo_id = ? AND sequence <= ? ORDER BY sequence ASC",
                                 {photo_id, current}));
  ZV_INFO(kTarget, "photo_get_edits: Récupération {} éditions pour photo {} (current_seq={})",
          rows.size(), photo_id, current);
  return rows;
}

// Applies no cursor filter, so rows undone but still available to redo are listed too, unlike in
// photo_get_edits_body.
Result<std::vector<HistoryEntry>> photo_get_all_history_body(CatalogState& state,
                                                             const std::string& photo_id) {
  ZV_TRY(auto g, lock_open_catalog(state));
  ZV_TRY(auto rows,
         list_rows<HistoryEntry>((*g)->conn,
                                 "SELECT id, timestamp, parameter_path, parameter_value, sequence, "
                                 "edit_type, edit_category FROM photo_adjustments_history "
                                 "WHERE photo_id = ? ORDER BY sequence ASC",
                                 {photo_id}));
  ZV_INFO(kTarget, "photo_get_all_history: Récupération {} éditions totales pour photo {}",
          rows.size(), photo_id);
  return rows;
}

Result<std::vector<AdjustmentsHistoryEntry>> photo_get_adjustments_history_body(
    CatalogState& state, const std::string& photo_id) {
  ZV_TRY(auto g, lock_open_catalog(state));
  return list_rows<AdjustmentsHistoryEntry>(
      (*g)->conn,
      "SELECT id, timestamp, parameter_path, parameter_value, sequence "
      "FROM photo_adjustments_history WHERE photo_id = ? ORDER BY sequence ASC",
      {photo_id});
}

// ---- clearing ----

Status photo_clear_adjustments_body(CatalogState& state, const host::App& app,
                                    const std::string& photo_id) {
  {
    ZV_TRY(auto g, lock_open_catalog(state));
    sql::Db& conn = (*g)->conn;
    // The event is written without looking for rows first, so clearing an empty history is
    // journalled as well.
    ZV_TRY(auto event_id, journal_edit_event(conn, photo_id, "clear", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt));
    (void)event_id;
    auto del = conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?", {photo_id});
    if (!del) return fail("Erreur effacement ajustements: " + del.error());
    // The cursor goes with the rows: a cursor left on a deleted sequence would number the next
    // edit after a gap and count rows that no longer exist.
    auto upd = conn.execute(
        "UPDATE photos SET last_edited_at = NULL, current_sequence = -1 WHERE id = ?", {photo_id});
    if (!upd) return fail("Erreur mise à jour photo: " + upd.error());
    ZV_INFO(kTarget, "Ajustements effacés pour photo: {}", photo_id);
  }
  // The lock's block has ended here, so queueing the thumbnail does not hold up other users of the
  // catalogue.
  request_thumbnail_regen(app, photo_id);
  return {};
}

}  // namespace zv::catalog
