// The catalogue side of the synchronisation with the practice server: the per-server
// bookkeeping, the collection of local changes with the edit journal, the application of pulled
// rows (also used by the import of case packages) and the rebuilt edit histories.
//
// Operations that take CatalogState lock it themselves; those that take a connection expect the
// caller to hold the lock. Failures are French or database texts; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"
#include "zelvio/receiver/api.h"

namespace zv::catalog {
class LongWriteRecord;
}

namespace zv::receiver {

namespace fs = std::filesystem;

// "<16 tables joined by ','>|pull-v2": the pull cursor belongs to this list of tables.
const std::string& known_tables_marker();
inline constexpr const char* kDigestVersion = "digest-v7";

// Photos moved on another workstation whose files wait to be placed in their new session's
// folders: how many, and why the last try failed.
struct MovedFilesWaiting {
  std::uint64_t photos = 0;
  std::string error;
};

// ---- bookkeeping (table receiver_sync_state, one row per server fingerprint) ----

struct SyncState {
  std::string push_watermark;
  std::int64_t pull_cursor = 0;
  std::string server_id;  // the identity the server gave at the last run ('' unknown)
  // The row the server numbered pull_cursor, as "table/id@row_updated_at" ('' unknown): under
  // that number a server that went back holds another one.
  std::string cursor_row;
  // The server went back (its data restored from an older copy) and has not yet been sent again
  // what it may lack.
  bool resending = false;
};
// A missing row or a failed read gives '' and 0; only a missing catalogue fails.
Result<SyncState> read_sync_state(catalog::CatalogState& state, const std::string& fingerprint);
// The identity the server gives, kept to tell another server under the same pairing.
Status store_server_id(catalog::CatalogState& state, const std::string& fingerprint,
                       const std::string& server_id);
// The server holds less than this workstation last saw of it: nothing it was known to hold is
// taken for held any longer. The cursor goes back to 0, the marks of rows sent and of tombstones
// and pictures it holds are forgotten, and the workstation resends until a push goes through
// whole. The rows' bases stay, to merge what the server holds against.
Status forget_server_holdings(catalog::CatalogState& state, const std::string& fingerprint);
// A push went through whole after the server went back: what it lacked is there again.
Status end_resending(catalog::CatalogState& state, const std::string& fingerprint);
// The cursor to pull from: 0 (stored with the current marker) when the stored marker differs.
Result<std::int64_t> ensure_known_tables(catalog::CatalogState& state,
                                         const std::string& fingerprint, std::int64_t cursor);
// The watermark to push from: '' (stored with the current version) when the digest changed.
Result<std::string> ensure_digest_version(catalog::CatalogState& state,
                                          const std::string& fingerprint,
                                          const std::string& watermark);

struct RowDigestEntry {
  std::string table_name;
  std::string record_id;
  std::string digest;
  std::string changed_at;  // the row_updated_at pushed with it
  json content;            // the row object pushed
};
// Digests (also as the rows' sync base) and watermark in one transaction: all or nothing.
Status store_push_progress(catalog::CatalogState& state, const std::string& fingerprint,
                           const std::string& watermark,
                           const std::vector<RowDigestEntry>& digests);
// Notes what is about to be sent (before the request leaves), so that the version coming back
// is known as this workstation's own even when the answer is lost.
Status store_sent_rows(catalog::CatalogState& state, const std::vector<RowDigestEntry>& rows);
// The bases of one batch the server took whole: each accepted batch counts, even when a later
// one of the same push fails.
Status store_pushed_bases(catalog::CatalogState& state, const std::vector<RowDigestEntry>& rows);
// The tombstones of a batch the server answered: it holds them, or a newer version of their rows
// that a second push would not beat.
Status store_held_tombstones(catalog::CatalogState& state,
                             const std::vector<const PushRow*>& batch);
Status store_pull_cursor(catalog::CatalogState& state, const std::string& fingerprint,
                         std::int64_t cursor, const std::string& cursor_row = {});
// 0 on any failure (no catalogue, no table yet).
std::uint64_t count_pending_rows(catalog::CatalogState& state);
// Pulled deletions still waiting for rows inside them (a pull cut short); 0 on any failure.
std::uint64_t count_waiting_deletions(catalog::CatalogState& state);

// A pulled move whose files could not be placed (a full disk, a folder that cannot be written)
// leaves its row naming them where they lie, and is written down until a later sync places
// them: `conn` inside the pull's transaction.
void note_moved_files_waiting(sql::Db& conn, const std::string& photo_id, const std::string& why);
void note_moved_files_placed(sql::Db& conn, const std::string& photo_id);
// Places the files of the photos written down so, each under the record of long writes, then
// removes their old names and the folders they kept that no row is left for. Answers what
// still waits (none when nothing does).
Result<std::optional<MovedFilesWaiting>> place_waiting_moved_files(catalog::CatalogState& state);
// What waits, without trying.
Result<std::optional<MovedFilesWaiting>> moved_files_waiting(catalog::CatalogState& state);
Result<std::uint64_t> count_photos_without_media(catalog::CatalogState& state);
// Groups of two or more patients sharing folded nom, folded prenom and birth date.
Result<std::uint64_t> count_duplicate_patient_groups(catalog::CatalogState& state);
// True the first time the process sees this (server version, table).
bool first_table_refusal(const std::string& server_version, const std::string& table);

// ---- local changes ----

struct LocalChanges {
  std::vector<PushRow> rows;  // changed rows by table then updated_at, then tombstones
  std::string watermark;      // to store once the server took the rows
  std::vector<RowDigestEntry> digests;
};
// Journals pending edits, then gathers the rows changed since `watermark` whose digest differs
// from their sync base (what was last pulled or pushed), and the tombstones. Holds the lock
// throughout. The watermark never reaches the current second: a row stamped later within that
// second is read again next time. `resend`: the server went back, so a row unchanged since its
// base goes too, as that version at its time (the server ignores it when it holds it).
Result<LocalChanges> collect_local_changes(catalog::CatalogState& state,
                                           const std::string& watermark, bool resend = false);
// Turns history rows not yet journalled into edit events (and an undo for a cursor behind the
// last row), one photo per savepoint; answers the number of photos journalled.
Result<std::uint64_t> journal_local_edits(sql::Db& conn);

// ---- applying pulled rows ----

struct RowOutcome {
  enum class Kind { Applied, Skipped, Refused };
  Kind kind = Kind::Skipped;
  std::string message;  // for Refused
  static RowOutcome applied() { return {Kind::Applied, {}}; }
  static RowOutcome skipped() { return {Kind::Skipped, {}}; }
  static RowOutcome refused(std::string m) { return {Kind::Refused, std::move(m)}; }
};

// Where pulled rows come from. Rows from the practice server become the rows' sync base (what
// this workstation and the server agree on); a workstation joining the server takes the
// server's version of every row it never synced. Rows of a case package are this
// workstation's to push.
struct PullOrigin {
  bool from_server = false;
  bool joining = false;
  // No later page follows: a deletion still waiting for rows moved out of it stops waiting.
  bool last_page = true;
};

struct PullApplyContext {
  fs::path root;
  fs::path media_path;
  PullOrigin origin;
  std::map<std::string, std::vector<std::string>> replicated_cache;
  std::vector<fs::path> files_to_remove;
  std::vector<std::string> edited_photo_ids;  // in the order met, each once
  std::map<std::string, std::set<std::string>> column_cache;
  std::set<std::pair<std::string, std::string>> noticed_unknown;
  // The record of long writes that the files a pulled move places, and those the pull leaves
  // without a row, are written down in (begun at the first need). Unset: no move places files.
  std::function<Result<catalog::LongWriteRecord*>()> long_write_record;
  void note_edited(const std::string& photo_id);
};

struct PullApplyResult {
  std::vector<std::string> edited_photo_ids;  // histories rewritten, in order
  std::uint64_t applied = 0;
  std::uint64_t kept = 0;
  std::uint64_t pending = 0;
};

// Applies a batch (parents first, refused rows parked in sync_pending_rows and retried), merges
// doubled labels and specialities, takes out of the trash what was trashed with a patient,
// session or photo that is live again, commits, rebuilds the histories of photos that received
// events and removes the files of deleted rows. An empty batch only retries the parked rows.
// Pulled rows never write local-only columns.
Result<PullApplyResult> apply_pulled_rows(catalog::CatalogState& state,
                                          const std::vector<PulledRow>& rows,
                                          std::uint32_t proxy_max_size, PullOrigin origin = {});
// One row inside the caller's transaction; never fails (failures become Skipped or Refused).
// Merged column by column against the row's sync base: a column changed on one side only takes
// that side's value, one changed on both goes to the later change of the row (ties to the
// pulled row), and a merge that differs from the pulled row goes out again. A version older
// than the base is left aside.
RowOutcome apply_pulled_row(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx);
// Replays the photo's journal into its history and cursor; true when they were rewritten.
Result<bool> rematerialize_history(sql::Db& conn, const std::string& photo_id, const fs::path& root,
                                   std::uint32_t proxy_max_size);

// ---- report and progress ----

struct DiskShortage {
  std::uint64_t free = 0;
  std::uint64_t needed = 0;
};

struct SyncReport {
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t rows_pending = 0;
  std::uint64_t duplicates = 0;
  bool disk_low = false;
  std::uint64_t media_pending = 0;
  std::uint64_t media_uploaded = 0;
  std::uint64_t media_downloaded = 0;
  std::uint64_t media_avatars = 0;
  std::optional<DiskShortage> local_disk_full;
  std::vector<std::string> edited_photo_ids;
  std::optional<std::string> error;
  std::optional<std::string> via;  // "lan" or "relay"
  std::optional<MovedFilesWaiting> moved_files_waiting;
  bool server_went_back = false;  // found at this run: pulled from the start, all resent
  ordered_json to_json() const;
};

struct SyncProgress {
  std::string stage;  // "push", "pull", "media-push", "media-pull"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  ordered_json to_json() const;
};

}  // namespace zv::receiver
