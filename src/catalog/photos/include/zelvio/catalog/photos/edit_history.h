// A photo's edit history: the rows of photo_adjustments_history numbered by `sequence`, and the
// cursor photos.current_sequence naming the last row in force (-1: none, the photo as
// imported). Undo and redo move the cursor; a new edit drops the rows after the cursor first.
// Every change of the history is also journalled (edit_journal.h).
//
// The cursor always stays within [-1, last sequence]: a cursor found outside (left by an older
// version) counts as the nearest end, and counts of steps below 0 are refused.
//
// Every operation takes CatalogState's lock itself (callers must not hold it) and answers
// kPoisonedLock or kCatalogNotOpen before anything else; otherwise a value or a French message.
// Thumbnail requests and events are made after the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

// ---- records ----

// A history row as the page receives it ("id", "timestamp", "parameterPath", "parameterValue",
// "sequence", "editType", "editCategory", keys in alphabetical order; the value text is sent
// unparsed).
struct HistoryEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::optional<std::string> parameter_path;
  std::string parameter_value;
  std::int64_t sequence = 0;
  std::optional<std::string> edit_type;
  std::optional<std::string> edit_category;

  static Result<HistoryEntry> from_row(const sql::Row& row);
  json to_json() const;
};

// The shorter form of photo_get_adjustments_history; a row without a parameter path does not
// read (the whole listing then fails).
struct AdjustmentsHistoryEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::string parameter_path;
  std::string parameter_value;
  std::int64_t sequence = 0;

  static Result<AdjustmentsHistoryEntry> from_row(const sql::Row& row);
  json to_json() const;
};

// "adjustment", "transform", "view" or "destructive" for the ten types photo_add_edit accepts
// (compared exactly), null for any other ("reset" included).
const char* edit_category_of(std::string_view edit_type);

// The value of a reset row: every adjustment 0, no transform, keys sorted, no spaces.
const std::string& reset_all_value();

// ---- recording ----

// Drops the rows after the cursor, journals an "edit", appends the row at cursor + 1 and moves
// the cursor onto it, as one unit: on any failure nothing of it stays. Answers the new cursor,
// "Type d'édition invalide: {type}" (nothing written), the journal's message, "Erreur ajout
// édition: …" or "Erreur mise à jour current_sequence: …" (the cursor could not be moved).
// Then asks for a thumbnail, except for an "adjustment" at path "annotations".
Result<std::int64_t> photo_add_edit_body(CatalogState& state, const host::App& app,
                                         const std::string& photo_id, const std::string& edit_type,
                                         const std::optional<std::string>& parameter_path,
                                         const std::string& parameter_value);

// The part of photo_add_edit_body done under the lock, for a caller that holds it and wants the
// edit inside its own transaction; the same answers, and no thumbnail is asked for.
Result<std::int64_t> append_edit_locked(sql::Db& conn, const std::string& photo_id,
                                        const std::string& edit_type,
                                        const std::optional<std::string>& parameter_path,
                                        const std::string& parameter_value);

// Appends an "adjustment" row after the largest sequence without moving the cursor; answers
// its sequence. "Erreur ajout à l'historique: …", "Erreur mise à jour last_edited_at: …".
Result<std::int64_t> photo_add_adjustment_to_history_body(CatalogState& state,
                                                          const std::string& photo_id,
                                                          const std::string& parameter_path,
                                                          const std::string& parameter_value);

// Deletes the rows after `after_sequence` ("Erreur suppression édits futurs: …"). A cursor left
// beyond the last row is brought back onto it, journalled as an "undo" of those steps.
Status photo_delete_edits_after_body(CatalogState& state, const std::string& photo_id,
                                     std::int64_t after_sequence);

// ---- moving the cursor ----

// The new cursor after moving back (or forward) by `count` steps, never past either end; a
// move of at least one step is journalled ("undo"/"redo" with the steps as decimal text).
// "Nombre d'étapes invalide: {count}" for a negative count (nothing changed), "Erreur undo: …"
// or "Erreur redo: …". A thumbnail is asked for even when the cursor did not move.
Result<std::int64_t> photo_undo_adjustments_body(CatalogState& state, const host::App& app,
                                                 const std::string& photo_id, std::int64_t count);
Result<std::int64_t> photo_redo_adjustments_body(CatalogState& state, const host::App& app,
                                                 const std::string& photo_id, std::int64_t count);

// Moves back when `direction` is exactly "undo", else forward, then sets the cumulative crop
// columns from the newest crop or straighten row in force (all null when none). Answers
// {"newSequence": n, "regenerated": false}; "Erreur navigation: …", "Erreur mise à jour
// cumulative_crop: …", "Erreur reset cumulative_crop: …" and the crop reader's messages.
Result<json> photo_navigate_history_with_regeneration(const host::App& app, CatalogState& state,
                                                      const std::string& photo_id,
                                                      const std::string& direction,
                                                      std::int64_t count);

// The newest crop or straighten row at or before `sequence`, or none. "Erreur parsing crop
// JSON: …", "Erreur récupération crop: …". The caller holds the lock.
Result<std::optional<geometry_model::CropRect>> latest_crop_edit_at(sql::Db& conn,
                                                                    const std::string& photo_id,
                                                                    std::int64_t sequence);

// ---- listings (all rows or a message: "Erreur préparation requête: …", "Erreur requête: …",
// "Erreur collecte résultats: …") ----

// The rows in force (sequence at or before the cursor), by sequence.
Result<std::vector<HistoryEntry>> photo_get_edits_body(CatalogState& state,
                                                       const std::string& photo_id);
Result<std::vector<HistoryEntry>> photo_get_all_history_body(CatalogState& state,
                                                             const std::string& photo_id);
Result<std::vector<AdjustmentsHistoryEntry>> photo_get_adjustments_history_body(
    CatalogState& state, const std::string& photo_id);

// ---- clearing and reset ----

// Journals a "clear", deletes every row, and in one statement sets last_edited_at to null and
// the cursor to -1. "Erreur effacement ajustements: …", "Erreur mise à jour photo: …".
Status photo_clear_adjustments_body(CatalogState& state, const host::App& app,
                                    const std::string& photo_id);

// The full clearing: rows deleted, cursor -1, fine rotation 0; a photo with a cumulative crop
// first gets its proxy rebuilt from the RAW file (lock released meanwhile), its crop and baked
// columns cleared and its new generation and size stored, announced by "proxy-regenerated".
// Runs on the caller's thread (a task) and waits for the rebuild on the blocking pool.
Status photo_clear_adjustments_history(const host::App& app, CatalogState& state,
                                       const std::string& photo_id);

// Appends a "reset" row after the last row and moves the cursor onto it, purges the baked
// geometry, rebuilds the proxy when it is baked or larger than the proxy size, then emits
// "photo-history-changed" and forces a thumbnail. Answers {"deletedCount": 0, "newSequence": n}.
Result<json> photo_reset_adjustments(const host::App& app, CatalogState& state,
                                     const std::string& photo_id);

// Writes the proxy again from the RAW file on the blocking pool and waits for it, then reads the
// new file's size. "Erreur régénération proxy: …", "Erreur lecture proxy régénéré: …", or
// "Erreur tâche de régénération: …" when the work could not run to its end. Never touches the
// catalogue.
Result<std::pair<std::uint32_t, std::uint32_t>> rebuild_proxy_from_raw(
    const host::App& app, const std::filesystem::path& raw_path,
    const std::filesystem::path& proxy_path, std::uint32_t max_size, std::uint8_t quality,
    std::int32_t orientation);

}  // namespace zv::catalog
