// Restore, purge of one root, emptying and the automatic purge. A purge deletes the rows of
// its root in one transaction and only then the files, which it writes down before the commit:
// a failure part-way can leave an orphan file behind (logged), never a trashed row whose
// original is already gone, and a kill leaves the list that the next opening carries out.
#include <set>

#include "leftovers.h"
#include "trash_files.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/cleanup.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/erasure.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/catalog/store/pending_removals.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

enum class RootKind { None, Patient, Session, Photo };

// Finds which table holds the row that is the root of gesture `id`. The id must equal deleted_root
// too: a live row, or one trashed as part of a larger gesture, gives None and so cannot be purged
// by itself.
RootKind root_kind(sql::Db& db, const std::string& id) {
  // In the order of the tables of the trash.
  static constexpr RootKind kKinds[] = {RootKind::Patient, RootKind::Session, RootKind::Photo};
  // This checks the number of entries only. If the order of kContainedTables changes, kKinds must
  // be reordered by hand, or a session would be purged as another kind.
  static_assert(std::size(kKinds) == kContainedTables.size());
  for (std::size_t i = 0; i < kContainedTables.size(); ++i) {
    auto found =
        db.query_optional(fmt::format("SELECT 1 FROM {} WHERE id = ?1 AND deleted_root = ?1",
                                      kContainedTables[i].table),
                          {id}, [](const sql::Row&) { return true; });
    if (found && *found) return kKinds[i];
  }
  return RootKind::None;
}

// Drops the count of changed rows and puts the failing step's name before the error, so that a
// statement can go straight into ZV_TRY_VOID.
Status with_prefix(const char* prefix, Result<std::int64_t> r) {
  if (!r) return fail(prefix + r.error());
  return Status{};
}

// Commits a purge's transaction with its removal list written down first; the caller removes
// the files, then drops the list.
Result<fs::path> commit_with_removal_list(CatalogManager& m, sql::Transaction& tx,
                                          const RemovalList& removals) {
  ZV_TRY(fs::path list, record_removals(m.config.root_path, removals));
  // When the commit fails the rows are still there and still need their files, so the list must
  // go: left behind, it would have the next opening delete them.
  if (auto c = tx.commit(); !c) {
    drop_removal_list(list);
    return std::move(c).take_error();
  }
  return list;
}

// Deletes a session, its photos and the hashtags and labels they alone carried, then their files.
// Everything the disk work needs (paths, shared flags, patient id) is copied out of the database
// inside the transaction, because the rows that hold it are gone afterwards.
Status purge_session(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                     const std::string& id) {
  auto& db = m.conn;
  std::vector<PhotoFiles> files;
  std::string patient_id;
  fs::path list;
  {
    // Immediate takes the write lock at once. Otherwise another connection could add a photo
    // naming one of these RAW files between the reads and the deletes, and its original would be
    // removed.
    ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
    ZV_TRY(files,
           db.query_all(fmt::format("SELECT {}, 0 FROM photos WHERE {}", photo_file_columns(),
                                    inside_condition("photos", "sessions", "?1")),
                        {id}, read_photo_files));
    // A RAW file that a photo outside the session names stays.
    ZV_TRY(auto shared, db.query_all(shared_originals_sql("sessions"), {id},
                                     [](const sql::Row& r) { return r.get<std::string>(0); }));
    const std::set<std::string> shared_set(shared.begin(), shared.end());
    // If a photo here and one in another session both name x.raw, the flag becomes true for the
    // photo here: x.raw stays on disk while its proxy and thumbnails go. A photo without a RAW
    // path is never marked shared.
    for (auto& f : files) f.raw_shared = f.raw_path && shared_set.count(*f.raw_path) > 0;
    // Takes the column holding the patient's id from the containment table. The id is read now
    // because tidy_session_folders needs it once the session row no longer exists.
    const Containment& in_patient = *containment_of("sessions");
    auto patient = db.query_value<std::string>(
        fmt::format("SELECT {} FROM {} WHERE id = ?1", in_patient.column, in_patient.child), {id});
    if (!patient) return fail("Session non trouvée: " + patient.error());
    patient_id = *patient;
    // Has to come before the DELETE on photos, as it reads the labels from those rows;
    // drop_what_was_theirs_alone has to come after it, or these photos would still count as
    // carriers.
    ZV_TRY(auto put, put_on_photos(db, inside_condition("photos", "sessions", "?1"), id));
    for (const auto& clear : links_cleared_by_hand("sessions"))
      ZV_TRY_VOID(with_prefix("Erreur détachement copies: ", db.execute(clear, {id})));
    ZV_TRY_VOID(with_prefix(
        "Erreur suppression photos: ",
        db.execute("DELETE FROM photos WHERE " + inside_condition("photos", "sessions", "?1"),
                   {id})));
    ZV_TRY_VOID(with_prefix("Erreur suppression session: ",
                            db.execute("DELETE FROM sessions WHERE id = ?", {id})));
    ZV_TRY_VOID(drop_what_was_theirs_alone(db, put));
    // The list also holds the patient and session ids, since the rows that gave them go with this
    // commit.
    ZV_TRY(list, commit_with_removal_list(
                     m, tx, RemovalList{files, std::nullopt, std::make_pair(patient_id, id)}));
  }
  // From here on the transaction is over, so slow file work does not hold the database's write
  // lock. A file that cannot be removed is logged and does not turn the purge into a failure: the
  // rows are gone for good.
  remove_photo_files(m.config.root_path, cache_dir, files);
  tidy_session_folders(m.config.media_path, patient_id, id);
  // Last, so that a kill during the removals above still leaves the list to work from.
  drop_removal_list(list);
  return Status{};
}

// The same sequence as purge_session for a single photo: read, delete the rows, record, commit,
// then remove the files. Here sharing is a count of the other photos that name the RAW file, used
// both for the decision and for the log.
Status purge_photo(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                   const std::string& id) {
  auto& db = m.conn;
  PhotoFiles f;
  std::int64_t sharing = 0;
  fs::path list;
  {
    ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
    auto row =
        db.query_row(fmt::format("SELECT {}, 0 FROM photos WHERE id = ?1", photo_file_columns()),
                     {id}, read_photo_files);
    if (!row) return fail("Photo non trouvée: " + row.error());
    f = std::move(*row);
    // A missing or empty path is not looked up: photos without a RAW file would otherwise seem to
    // share one.
    if (f.raw_path && !f.raw_path->empty()) {
      ZV_TRY(sharing, photos_naming(db, *f.raw_path, NamedAs::Original, id));
    }
    ZV_TRY(auto put, put_on_photos(db, "id = ?1", id));
    ZV_TRY_VOID(with_prefix("Erreur suppression tags: ",
                            db.execute("DELETE FROM photo_tags WHERE photo_id = ?", {id})));
    for (const auto& clear : links_cleared_by_hand("photos"))
      ZV_TRY_VOID(with_prefix("Erreur détachement copies: ", db.execute(clear, {id})));
    ZV_TRY_VOID(with_prefix("Erreur suppression photo: ",
                            db.execute("DELETE FROM photos WHERE id = ?", {id})));
    ZV_TRY_VOID(drop_what_was_theirs_alone(db, put));
    // The flag is set on a copy written to the list. `f` keeps the value it was read with, so the
    // code after the commit must go by `sharing` and not by f.raw_shared.
    PhotoFiles listed = f;
    listed.raw_shared = sharing > 0;
    ZV_TRY(list,
           commit_with_removal_list(m, tx, RemovalList{{listed}, std::nullopt, std::nullopt}));
  }
  const fs::path& root = m.config.root_path;
  if (f.raw_path && !f.raw_path->empty()) {
    if (sharing > 0)
      ZV_INFO(kLog, "Raw conservé (partagé par {} autre(s) photo(s)): {}", sharing, *f.raw_path);
    else if (remove_stored_file(root, f.raw_path) == Removal::Removed)
      ZV_INFO(kLog, "Raw supprimé: {}", *f.raw_path);
  }
  // Removed is returned only for a path that is present and not empty, which is why the log lines
  // below can dereference the optional.
  if (remove_stored_file(root, f.proxy_path) == Removal::Removed)
    ZV_INFO(kLog, "Proxy supprimé: {}", *f.proxy_path);
  if (remove_stored_file(root, f.thumb_path) == Removal::Removed)
    ZV_INFO(kLog, "Thumbnail supprimé: {}", *f.thumb_path);
  if (remove_cached_thumbnail(cache_dir, f.cached_thumbnail_path) == Removal::Removed)
    ZV_INFO(kLog, "Cached thumbnail supprimé: {}", *f.cached_thumbnail_path);
  drop_removal_list(list);
  ZV_INFO(kLog, "Photo supprimée: {}", id);
  return Status{};
}

}  // namespace

namespace {

// Brings back the rows of one gesture, innermost table first. It matches on deleted_root, so a
// photo trashed by itself before its session stays in the trash when only the session is restored.
Status restore_gesture(sql::Db& db, const std::string& root_id) {
  for (auto it = kContainedTables.rbegin(); it != kContainedTables.rend(); ++it) {
    const std::string_view table = it->table;
    auto r = db.execute(
        fmt::format("UPDATE {} SET deleted_at = NULL, deleted_root = NULL WHERE deleted_root = ?1",
                    table),
        {root_id});
    if (!r) return fail(fmt::format("Erreur restauration {}: {}", table, r.error()));
  }
  return Status{};
}

// The gestures that put in the trash the sessions and patients of the rows of gesture
// `root_id`, read before these rows are restored.
Result<std::vector<std::string>> parent_gestures(sql::Db& db, const std::string& root_id) {
  // One SELECT for each containment, joined by UNION, which also removes duplicates: ten photos in
  // the same trashed session give one gesture. The last condition leaves out parents trashed by
  // this same gesture, as they are restored with it anyway.
  std::string sql;
  for (const Containment& c : kContainments)
    sql += fmt::format(
        "{}SELECT COALESCE(p.deleted_root, p.id) FROM {} c JOIN {} p ON p.id = c.{} WHERE "
        "c.deleted_root = ?1 AND p.deleted_at IS NOT NULL AND COALESCE(p.deleted_root, p.id) <> ?1",
        sql.empty() ? "" : " UNION ", c.child, c.parent, c.column);
  return db.query_all(sql, {root_id}, [](const sql::Row& r) { return r.get<std::string>(0); });
}

}  // namespace

Status trash_restore(CatalogManager& m, const std::string& root_id) {
  ZV_TRY(auto tx, m.conn.transaction(sql::TxKind::Immediate));
  // A photo restored into a session still in the trash (or a session into a patient) would be
  // shown nowhere: the parent's gesture comes back with it.
  std::vector<std::string> gestures{root_id};
  std::set<std::string> restored;
  // Climbs from gesture to gesture. Say photo F is trashed, then its whole patient P: the session
  // now has P as root. Restoring F finds gesture P through the session and restores it too; P's
  // own rows have no parent in another gesture, so the loop ends.
  while (!gestures.empty()) {
    const std::string gesture = gestures.back();
    gestures.pop_back();
    // The same gesture can be reached from several rows. Skipping those already done avoids
    // repeated work and guarantees that the loop ends.
    if (!restored.insert(gesture).second) continue;
    // Restoring sets to NULL the deleted_root this query searches by, so the order of the two
    // calls cannot be swapped.
    ZV_TRY(auto parents, parent_gestures(m.conn, gesture));
    ZV_TRY_VOID(restore_gesture(m.conn, gesture));
    if (gesture != root_id)
      ZV_INFO(kLog, "Corbeille : geste {} restauré avec {}", gesture, root_id);
    gestures.insert(gestures.end(), parents.begin(), parents.end());
  }
  ZV_TRY_VOID(tx.commit());
  ZV_INFO(kLog, "Corbeille : geste {} restauré", root_id);
  return Status{};
}

namespace {

// Purges one root according to its kind. It leaves clear_traces_of_deleted_rows to the callers, so
// that emptying a full trash runs it once and not for each root.
Status purge_root(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                  const std::string& root_id) {
  switch (root_kind(m.conn, root_id)) {
    case RootKind::Patient:
      return erase_patient_data(m, cache_dir, root_id);
    case RootKind::Session:
      return purge_session(m, cache_dir, root_id);
    case RootKind::Photo:
      return purge_photo(m, cache_dir, root_id);
    case RootKind::None:
      break;
  }
  return fail("Geste introuvable dans la corbeille");
}

}  // namespace

Status purge_trash_root(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                        const std::string& root_id) {
  ZV_TRY_VOID(purge_root(m, cache_dir, root_id));
  clear_traces_of_deleted_rows(m.conn);
  ZV_INFO(kLog, "Corbeille : geste {} supprimé définitivement", root_id);
  return Status{};
}

// A root that fails is passed over and not counted: with five roots and one failure the result is
// 4. Only failing to list the roots makes the whole call fail.
Result<std::uint64_t> trash_empty(CatalogManager& m, const std::optional<fs::path>& cache_dir) {
  ZV_TRY(auto roots, list_trash_roots(m, false));
  std::uint64_t purged = 0;
  for (const auto& id : roots)
    if (purge_root(m, cache_dir, id)) ++purged;
  if (purged > 0) clear_traces_of_deleted_rows(m.conn);
  ZV_INFO(kLog, "Corbeille vidée : {} geste(s) supprimé(s) définitivement", purged);
  return purged;
}

void purge_expired_trash(CatalogManager& m, const std::optional<fs::path>& cache_dir) {
  // Before the purges, so that the tombstones they write live their full term.
  (void)m.conn.execute(
      fmt::format("DELETE FROM sync_tombstones WHERE deleted_at < datetime('now', '-{} days')",
                  kTombstoneRetentionDays));
  auto roots = list_trash_roots(m, true);
  if (!roots) {
    ZV_WARN(kLog, "[Corbeille] collecte purge auto: {}", roots.error());
    return;
  }
  // Each root is purged in its own transaction, so a failure is logged and the roots after it
  // still get their turn.
  for (const auto& id : *roots) {
    auto r = purge_root(m, cache_dir, id);
    if (!r) ZV_WARN(kLog, "[Corbeille] purge auto {}: {}", id, r.error());
  }
  if (!roots->empty()) clear_traces_of_deleted_rows(m.conn);
}

// The cache folder is looked up once for all the steps. Pending removals are finished before the
// purge, so the lists found there come from earlier work and not from the purges that follow.
void run_automatic_purges(CatalogManager& m) {
  const auto cache_dir = thumbnail_cache_dir();
  finish_unfinished_long_writes(m);
  remove_abandoned_temporaries(m, cache_dir);
  finish_pending_removals(m, cache_dir);
  purge_expired_trash(m, cache_dir);
}

}  // namespace zv::catalog
