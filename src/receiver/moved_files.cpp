// Photos moved on another workstation whose files could not be placed in their new session's
// folders at the pull (a full disk, a folder that cannot be written): the row keeps naming the
// files where they lie, the folder they lie in stays while it does, and each later sync tries
// again until they are placed.
#include <fmt/format.h>

#include <set>

#include "sync_internal.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/store/unnamed_files.h"
#include "zelvio/core/log.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

Result<std::optional<MovedFilesWaiting>> summary(sql::Db& conn) {
  ZV_TRY(std::int64_t n,
         conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sync_moved_files_waiting"));
  if (n == 0) return std::optional<MovedFilesWaiting>();
  ZV_TRY(std::string why, conn.query_value<std::string>(
                              "SELECT last_error FROM sync_moved_files_waiting ORDER BY rowid DESC "
                              "LIMIT 1"));
  return std::optional<MovedFilesWaiting>(MovedFilesWaiting{std::uint64_t(n), std::move(why)});
}

// The folder of the session or patient an old name lay in, once no row is left for it here:
// it stayed only for the files a move had not placed yet.
std::optional<fs::path> abandoned_folder(sql::Db& conn, const fs::path& media,
                                         const fs::path& old) {
  auto place = catalog::media_place(media, old);
  if (!place || !place->session_id) return std::nullopt;
  auto held = [&](const char* table, const std::string& id) {
    auto n = conn.query_value<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM {} WHERE id = ?1", table), {id});
    return !n || *n > 0;  // when it cannot be told, the folder stays
  };
  if (!held("patients", place->patient_id))
    return catalog::patient_folder(media, place->patient_id);
  if (!held("sessions", *place->session_id))
    return catalog::session_folder(media, place->patient_id, *place->session_id);
  return std::nullopt;
}

}  // namespace

void note_moved_files_waiting(sql::Db& conn, const std::string& photo_id, const std::string& why) {
  Status r = ensure_moved_files_table(conn);
  if (r)
    if (auto n = conn.execute(
            "INSERT INTO sync_moved_files_waiting (photo_id, last_error) VALUES (?1, ?2) ON "
            "CONFLICT(photo_id) DO UPDATE SET last_error = excluded.last_error",
            {photo_id, why});
        !n)
      r = fail(n.error());
  if (!r) ZV_WARN(kLog, "[Sync] photo déplacée {} non notée en attente : {}", photo_id, r.error());
}

void note_moved_files_placed(sql::Db& conn, const std::string& photo_id) {
  if (ensure_moved_files_table(conn))
    (void)conn.execute("DELETE FROM sync_moved_files_waiting WHERE photo_id = ?1", {photo_id});
}

Result<std::optional<MovedFilesWaiting>> place_waiting_moved_files(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  catalog::CatalogManager& m = **g;
  sql::Db& conn = m.conn;
  ZV_TRY_VOID(ensure_moved_files_table(conn));
  ZV_TRY(auto ids, conn.query_all("SELECT photo_id FROM sync_moved_files_waiting ORDER BY since, "
                                  "photo_id",
                                  {}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (ids.empty()) return std::optional<MovedFilesWaiting>();
  auto record = catalog::LongWriteRecord::begin(m.config, std::nullopt);
  if (!record) {
    ZV_WARN(kLog, "[Sync] fichiers des photos déplacées toujours en attente : {}", record.error());
    return summary(conn);
  }
  std::vector<fs::path> old_names;
  std::uint64_t placed = 0;
  for (const auto& id : ids) {
    ZV_TRY(std::int64_t held,
           conn.query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE id = ?1", {id}));
    if (held > 0) {
      // Each photo's row changes on its own: a kill leaves the others as they were.
      auto old = catalog::place_photo_files_in_own_session(conn, m.config.root_path,
                                                           m.config.media_path, id, *record);
      if (!old) {
        (void)conn.execute(
            "UPDATE sync_moved_files_waiting SET last_error = ?2 WHERE photo_id = ?1",
            {id, old.error()});
        continue;
      }
      old_names.insert(old_names.end(), old->begin(), old->end());
      ++placed;
    }
    (void)conn.execute("DELETE FROM sync_moved_files_waiting WHERE photo_id = ?1", {id});
  }
  record->finish(m);
  std::set<fs::path> folders;
  for (const auto& old : old_names)
    if (auto f = abandoned_folder(conn, m.config.media_path, old)) folders.insert(*f);
  old_names.insert(old_names.end(), folders.begin(), folders.end());
  catalog::remove_unless_named(m, old_names);
  if (placed > 0)
    ZV_INFO(kLog, "[Sync] fichiers de {} photo(s) déplacée(s) rangés dans leur séance", placed);
  return summary(conn);
}

Result<std::optional<MovedFilesWaiting>> moved_files_waiting(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  ZV_TRY_VOID(ensure_moved_files_table((*g)->conn));
  return summary((*g)->conn);
}

}  // namespace zv::receiver
