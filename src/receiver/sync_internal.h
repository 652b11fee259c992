// Shared by the sync's own files: the catalogue lock with the sync's message, savepoints.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "arbiter.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/receiver/projection.h"

namespace zv::receiver {

inline Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = catalog::lock_open_catalog(state);
  if (!g) {
    if (g.error() == catalog::kCatalogNotOpen) return fail(kNoCatalog);
    return std::move(g).take_error();
  }
  return std::move(*g);
}

// A named savepoint on the catalogue connection: works inside or outside a transaction, and
// rolls back to its start when left without release().
class Savepoint {
 public:
  static Result<Savepoint> begin(sql::Db& conn, std::string name) {
    ZV_TRY_VOID(conn.exec("SAVEPOINT " + name));
    return Savepoint(conn, std::move(name));
  }
  Savepoint(Savepoint&& o) noexcept : conn_(o.conn_), name_(std::move(o.name_)), open_(o.open_) {
    o.open_ = false;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (open_) {
      (void)conn_.exec("ROLLBACK TO " + name_);
      (void)conn_.exec("RELEASE " + name_);
    }
  }
  Status release() {
    ZV_TRY_VOID(conn_.exec("RELEASE " + name_));
    open_ = false;
    return {};
  }

 private:
  Savepoint(sql::Db& conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  sql::Db& conn_;
  std::string name_;
  bool open_ = true;
};

// The photos the media step can fill: a picture named, no original and no proxy. The same terms
// as the condition of the catalogue's index idx_photos_awaiting_media, which serves them only
// when each of its terms is in the query (none of them reads the hash's own index instead).
inline constexpr const char* kPhotoAwaitingMedia =
    "COALESCE(p.raw_path, '') = '' AND COALESCE(p.proxy_path, '') = '' AND "
    "COALESCE(p.raw_content_hash, '') <> ''";

// Runs `script` in one transaction when `table` is missing: a table made with the triggers that
// keep it, so that no write between them goes unseen.
Status create_kept_table(sql::Db& conn, const char* table, const char* script);

// From sync_row_base, else the digest last pushed before that table existed (its time unknown:
// ''). No base: the row was never synced from here.
std::optional<RowBase> read_row_base(sql::Db& conn, std::string_view table, const std::string& id);
// The content (the row object, less updated_at) becomes the row's base, with its digest.
Status write_row_base(sql::Db& conn, std::string_view table, const std::string& id,
                      const json& content, const std::string& changed_at);
// The sync's own tables (sync_tables.cpp), each made when missing with the rule that takes its
// rows with the patient, session or photo they name. The base's content column and the table
// of what was sent, added to catalogues made before:
Status ensure_sync_tables(sql::Db& conn);
// Rows refused for now, waiting there for their parents across pulls:
Status ensure_pending_rows_table(sql::Db& conn);
// Photos whose files a pulled move could not place yet:
Status ensure_moved_files_table(sql::Db& conn);
// The folded keys of patients alike and their count:
Status ensure_duplicate_tables(sql::Db& conn);
// What this workstation sent of a row, noted before the request leaves: a version that comes
// back with that content and time is its own, even when the answer was lost.
Status note_sent(sql::Db& conn, std::string_view table, const std::string& id,
                 const std::string& digest, const std::string& at);
bool was_sent(sql::Db& conn, std::string_view table, const std::string& id,
              const std::string& digest, const std::string& at);
// The time noted for the row's last change of content here, if any.
std::optional<std::string> noted_change(sql::Db& conn, std::string_view table,
                                        const std::string& id);
Status note_change(sql::Db& conn, std::string_view table, const std::string& id,
                   const std::string& at);
// One trigger per replicated table notes in sync_row_changes when an update changes a row's
// replicated content (the time it wrote into updated_at, else now); rebuilt when the table's
// columns changed since.
Status ensure_change_triggers(sql::Db& conn);
// When the row's content last changed here: the trigger's note, later than the base (a change
// noted in the base's second counts as the next one); without a note, updated_at.
std::string local_change_time(sql::Db& conn, std::string_view table, const std::string& id,
                              const std::string& updated_at, const std::optional<RowBase>& base);
// The same from the note already read.
std::string change_time(const std::optional<std::string>& note, const std::string& updated_at,
                        const std::optional<RowBase>& base);
// What a pull's own repairs wrote into a row (`columns`: column -> value), kept until the server
// agrees on it or the row's value changes: no edit of this workstation's (HereVersion::derived).
Status note_derived(sql::Db& conn, std::string_view table, const std::string& id,
                    const json& columns);
// The columns of `row` (the row as held here) whose value is still the one a repair wrote.
std::set<std::string> derived_columns(sql::Db& conn, std::string_view table, const std::string& id,
                                      const json& row);
// Whether the row here goes out later: all it changed since its base is what a repair wrote, and
// a newer version of it (a pulled row still waiting, a deletion) waits here to be applied; sent
// now, the columns it never changed would go out over that version.
bool waits_for_newer_version(sql::Db& conn, const TableRule& rule, const std::string& id,
                             const json& row, const std::optional<RowBase>& base);
// The time one second after `at` (a stored UTC time), or `at` itself when it cannot be read.
std::string second_after(const std::string& at);
// Files received fill a photo's sizes and EXIF data from its own files: that stays on this
// workstation (another keeps the sizes of its own proxy) and must not count as a change. The
// photos waiting for their files whose content is their base, before the media step; after it,
// their base takes what the files filled in.
struct WaitingPhoto {
  std::string id;
  json before;  // its row object
};
Result<std::vector<WaitingPhoto>> photos_waiting_unchanged(catalog::CatalogState& state);
Status keep_received_files_local(catalog::CatalogState& state,
                                 const std::vector<WaitingPhoto>& photos);
// The row object of the row as stored here (`columns` from replicated_columns); none when the
// row is absent.
Result<std::optional<json>> read_row_object(sql::Db& conn, std::string_view table,
                                            const std::string& id,
                                            const std::vector<std::string>& columns);

}  // namespace zv::receiver
