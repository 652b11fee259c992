// One open catalogue: its configuration record and its single SQLite connection. Every
// catalogue operation of every subsystem reaches the database through CatalogState's lock.
//
// Folder layout of a catalogue (its root): root/catalog.db (with catalog.db-wal and -shm beside
// it while open in WAL mode), root/media (media/patients/<patientId>/sessions/<sessionId>/
// {raw,proxy,thumbs} and media/patients/<patientId>/profil) and root/upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// Every connection to a catalog.db: read-write, created when missing, no internal mutex.
// Never with SQLite's URI flag: a folder name must not be read as "file:" options.
inline constexpr int kCatalogOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;
// Log target of the manager.
inline constexpr const char* kDatabaseTarget = "zelvio_lib::catalog::database";

// The record kept in catalog_meta under the key "config".
struct CatalogConfig {
  fs::path root_path;
  fs::path db_path;
  fs::path media_path;
  fs::path upload_path;
  std::optional<std::string> practitioner_id;
  SysTime created_at;
  std::optional<SysTime> last_sync_at;

  // Compact, keys in field order, all seven present (null for an absent optional), times
  // RFC 3339 UTC with "Z". Fails with the writer's message when a path is not valid UTF-8.
  Result<std::string> to_json_text() const;
  // Keys in any order, other keys ignored; a missing required key, a wrong type or a time
  // that is not RFC 3339 fails.
  static Result<CatalogConfig> from_json(const json& j);
  static Result<CatalogConfig> from_json_text(std::string_view text);
};

// The record for a root folder: its four paths, no practitioner, now as creation time, no
// last synchronisation. Touches no file. (catalog_config_for_folder is the same function.)
CatalogConfig new_catalog_config(const fs::path& root);
inline CatalogConfig catalog_config_for_folder(const fs::path& root) {
  return new_catalog_config(root);
}

class WalCheckpointer;

class CatalogManager {
 public:
  // Opens the existing catalogue the record describes: catalog.db must exist ("Query returned
  // no rows" otherwise, nothing created) and be a catalogue (core tables or the config row;
  // a foreign SQLite file is refused unchanged); re-creates the upload folder; migrates; runs
  // the optional seeds (each failure only logged). The manager keeps the given record.
  static Result<std::shared_ptr<CatalogManager>> open(const CatalogConfig& config);
  // Creates the folders and the database, lays down the schema and the tag catalogue, stores
  // the record. On a failure after catalog.db was made, catalog.db and its -wal, -shm and
  // -journal files are removed again (a catalog.db that was already there is left alone).
  static Result<std::shared_ptr<CatalogManager>> create(const CatalogConfig& config);

  CatalogConfig config;
  sql::Db conn;
  // Copies the write-ahead log back into the file off the writer's path (none outside WAL).
  std::unique_ptr<WalCheckpointer> checkpointer;

  CatalogManager(CatalogConfig c, sql::Db db);
  ~CatalogManager();
};

// The open catalogue under its lock, or the failure a caller answers with: kPoisonedLock or
// kCatalogNotOpen. Hold the guard for the whole operation; (*guard)->conn is the connection.
using CatalogGuard = Mutex<std::shared_ptr<CatalogManager>>::Guard;
Result<CatalogGuard> lock_open_catalog(CatalogState& state);
// Puts a new manager in place of the open one (which is closed once nobody holds it).
// Fails only with kPoisonedLock.
Status install_catalog(CatalogState& state, std::shared_ptr<CatalogManager> manager);

// The four tables patients, sessions, photos and tags all exist; any failure gives false.
bool has_core_tables(CatalogManager& m);
fs::path catalog_media_dir(const CatalogManager& m);
// INSERT OR REPLACE of the record under "config" on the manager's connection.
Status save_catalog_config(CatalogManager& m);
// folder/catalog.db exists (its file information can be read).
bool catalog_db_exists(const fs::path& folder);
// The record stored in folder/catalog.db, through a connection of its own; none on any
// failure (no file, no table, no row, unreadable record). Never writes, never logs.
std::optional<CatalogConfig> read_catalog_config(const fs::path& folder);
// The stored record's practitioner, none when unreadable or absent.
std::optional<std::string> catalog_owner(const fs::path& folder);
// Attaches the folder's catalogue to the practitioner (trimmed and non-empty): succeeds
// without writing when it is already this one's; fails with "catalogue illisible",
// "catalogue déjà rattaché au praticien {}" or the database error's text.
Status claim_catalog_owner(const fs::path& folder, const std::string& practitioner_id);
// The Pictures folder joined with "Zelvio" (else the profile folder, else "."). Never fails.
Result<fs::path> default_catalog_dir();

// The journal mode for a catalogue on a file system of that statfs magic number: "DELETE" on
// CIFS/SMB and NFS (WAL needs shared memory on one host), else "WAL".
const char* journal_mode_for_fs_magic(std::int64_t magic);

// Creates the export_settings table if missing and re-creates its two triggers; the export
// settings run it too before they use the table.
Status ensure_export_settings_table(sql::Db& db);

// The triggers that queue new and changed patients, sessions and photos in sync_queue, made
// not to rely on their own conflict clause (REPLACE), which the clause of the statement that
// fires them overrides (an upsert's update part aborts on the queue's unique key): each clears
// the queue's row for that record and action, then inserts; and whose entries' keys begin with
// the time, so that new entries lie together in the key's index. Rewrites only what is in the
// older form; the schema version stays.
Status ensure_sync_queue_triggers(sql::Db& db);
// Drops what an earlier version kept and no version reads any more.
Status drop_former_objects(sql::Db& db);

// The indexes that keep the gallery, the trash and the hash backfill quick on a large
// catalogue. They change no row and no schema version, so an older program still opens the
// file (and drops nothing). Run at every opening and creation; the first run on a large
// catalogue builds them once.
Status ensure_scale_indexes(sql::Db& db);

// The trigram indexes that the gallery's text search reads: the photos' file names (table
// photo_filename_search, kept by triggers on photos) and the patients' names
// (patient_name_search, by triggers on patients), each made with its triggers when any of them
// is missing; the first run on a large catalogue indexes every name once. Changes no schema
// version. Answers the database's error text.
Status ensure_text_search(sql::Db& db);

// True when the trigram index of that name and both triggers that keep it are in the file.
Result<bool> text_search_kept(sql::Db& db, const std::string& name);

// The counts behind the gallery's filter statistics over all patients (tables
// gallery_stat_counts and gallery_hashtag_counts, kept by triggers on photos, sessions,
// patients and photo_hashtags), the gallery's counts per tag (gallery_tag_counts, by
// triggers of their own on photos, sessions, patients and photo_tags), per tag and per hashtag
// beside the session's speciality (gallery_tag_specialty_counts,
// gallery_hashtag_specialty_counts), its live photos per patient (gallery_patient_counts) and
// its tags' and hashtags' order (gallery_tag_order, gallery_hashtag_order): the changes since
// the last fold folded together, or, when a table or trigger is missing, every count made
// again with its triggers (one pass over the photos). Changes no schema version. Answers the
// database's error text.
Status ensure_gallery_counts(sql::Db& db);

// Folds the rows of changes of those counts into one row per key, in one transaction, in each
// table that holds at least kGalleryCountsFoldAfter of them and more than its folded rows, so
// that reading them stays quick while the program runs. Done without waiting: inside an open
// transaction or while another writer holds the file it leaves them for a later call, their
// sums being the same either way.
inline constexpr std::int64_t kGalleryCountsFoldAfter = 1024;
void fold_grown_gallery_counts(sql::Db& db);

// True when those counts and every trigger that keeps them are in the file, so that their sums
// are the statistics; false when a program removed any since the opening.
Result<bool> gallery_counts_kept(sql::Db& db);

// The same for the counts per tag, per tag and speciality, per hashtag and speciality.
Result<bool> gallery_tag_counts_kept(sql::Db& db);
Result<bool> gallery_tag_specialty_counts_kept(sql::Db& db);
Result<bool> gallery_hashtag_specialty_counts_kept(sql::Db& db);

// The same for the counts of live photos per patient (gallery_patient_counts, by triggers on
// photos and sessions).
Result<bool> gallery_patient_counts_kept(sql::Db& db);

// The same for the tagged live photos in the gallery's order (gallery_tag_order, by triggers
// on photos and photo_tags).
Result<bool> gallery_tag_order_kept(sql::Db& db);

// The same for the hashtagged live photos (gallery_hashtag_order, by triggers on photos and
// photo_hashtags).
Result<bool> gallery_hashtag_order_kept(sql::Db& db);

// The same for each patient's live photos in the gallery's order (gallery_patient_order, by
// triggers on photos and sessions).
Result<bool> gallery_patient_order_kept(sql::Db& db);

// The page cache, temporary store and (on a local file) memory map sized for a catalogue of a
// million photos.
Status configure_scale_pragmas(sql::Db& db, bool local_file);

// ---- statistics ----

// The figures of catalog_get_stats; counts include rows in the trash.
struct CatalogStats {
  std::int32_t patients_count = 0;
  std::int32_t sessions_count = 0;
  std::int32_t photos_count = 0;
  std::int32_t pending_sync_count = 0;
  std::uint64_t total_size_bytes = 0;  // always 0
  std::optional<SysTime> last_sync_at;

  ordered_json to_json() const;
};
// A table that cannot be counted gives 0. Fails only with the lock's messages.
Result<CatalogStats> catalog_stats(CatalogState& state);
// Photos whose created_at is at most `days` days old; the database error's text on failure.
Result<std::int32_t> photos_count_last_days(CatalogState& state, std::int32_t days);

// ---- copy ----

// Copies the open catalogue into `dest` (absolute, not the source nor inside it): VACUUM INTO
// under the lock, the file tree on the blocking pool (events "catalog_copy_progress"), the
// copy's record rewritten for its folder, then, when asked, the open catalogue switched to the
// copy. Runs on the caller's thread and waits for the tree copy; answers a French message.
Status copy_catalog_to(const host::App& app, CatalogState& state, const std::string& dest,
                       bool switch_to_destination);

}  // namespace zv::catalog
