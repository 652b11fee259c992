/*
 * Erases a patient's rows in one transaction and the files only after its commit. Both entry
 * points first read which files and shared originals are concerned, since the rows that name them
 * are about to go, then delete the rows and pass the file list to commit_and_remove. The immediate
 * variant also queues media hashes for erasure on the server, runs under secure_delete and ends by
 * clearing what the deletion left in the text indexes and the journal.
 */
#include "zelvio/catalog/store/erasure.h"

#include <set>
#include <system_error>
#include <vector>

#include "kept_upkeep.h"
#include "trash_files.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/pending_removals.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

Result<std::vector<PhotoFiles>> read_patient_files(sql::Db& db, const std::string& pid) {
  ZV_TRY(auto files,
         db.query_all(fmt::format("SELECT {}, 0 FROM photos WHERE {}", photo_file_columns(),
                                  inside_condition("photos", "patients", "?1")),
                      {pid}, read_photo_files));
  ZV_TRY(auto shared, db.query_all(shared_originals_sql("patients"), {pid},
                                   [](const sql::Row& r) { return r.get<std::string>(0); }));
  // An original named by this patient's photo and by another patient's is shared; one named twice
  // by this patient alone is not.
  const std::set<std::string> shared_set(shared.begin(), shared.end());
  for (auto& f : files) f.raw_shared = f.raw_path && shared_set.count(*f.raw_path) > 0;
  return files;
}

// The statements of the deletion, inside the caller's transaction.
Status delete_patient_rows(sql::Db& db, const std::string& pid) {
  // Has to come before the deletion, because its condition finds the patient's photos through
  // their rows; the result is used once those rows are gone.
  ZV_TRY(auto put, put_on_photos(db, inside_condition("photos", "patients", "?1"), pid));
  for (const auto& clear : links_cleared_by_hand("patients")) {
    auto detached = db.execute(clear, {pid});
    if (!detached) return fail("Erreur détachement copies: " + detached.error());
  }
  auto deleted = db.execute("DELETE FROM patients WHERE id = ?1", {pid});
  if (!deleted) return fail("Erreur suppression patient: " + deleted.error());
  return drop_what_was_theirs_alone(db, put);
}

void remove_patient_files(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                          const std::vector<PhotoFiles>& files, const std::string& pid) {
  remove_photo_files(m.config.root_path, cache_dir, files);
  remove_patient_folders(m, pid);
}

// Commits the erasure's transaction with its removal list written down first, then removes
// the files: a kill after the commit leaves the list for the next opening.
Status commit_and_remove(CatalogManager& m, sql::Transaction& tx,
                         const std::optional<fs::path>& cache_dir, std::vector<PhotoFiles> files,
                         const std::string& pid) {
  ZV_TRY(const fs::path list,
         record_removals(m.config.root_path, RemovalList{files, pid, std::nullopt}));
  // After a failed commit the rows are still there, so the list must go too, or the next opening
  // would find a removal list for a patient who was not erased.
  if (auto c = tx.commit(); !c) {
    drop_removal_list(list);
    return c;
  }
  remove_patient_files(m, cache_dir, files, pid);
  drop_removal_list(list);
  return Status{};
}

// Puts secure_delete back as it was when the erasure leaves.
class SecureDelete {
 public:
  explicit SecureDelete(sql::Db& db) : db_(db) {}
  Status enable() {
    ZV_TRY(auto prev, db_.pragma_get("secure_delete"));
    // Saved before the new value is set, so the destructor restores it even when the set fails; if
    // the read fails, previous_ stays empty and the destructor does nothing.
    previous_ = std::move(prev);
    return db_.pragma_set("secure_delete", 1);
  }
  ~SecureDelete() {
    if (previous_) (void)db_.pragma_set("secure_delete", *previous_);
  }

 private:
  sql::Db& db_;
  std::optional<sql::Value> previous_;
};

}  // namespace

// Call it after the commit: SQLite refuses a checkpoint inside a write transaction. Failures are
// only logged, as the deletion itself already stands.
void clear_traces_of_deleted_rows(sql::Db& db) {
  // A full-text table's deletion only marks its entries deleted; they leave its pages when
  // its segments are merged into one.
  for (const TextUpkeep& t : text_upkeeps()) {
    if (!t.merged_after_deletion) continue;
    auto merged = db.exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('optimize')", t.index));
    if (!merged) ZV_WARN(kLog, "[Effacement] index {} non regroupé : {}", t.index, merged.error());
  }
  // Copies the write-ahead log into the database and cuts the log to zero bytes, since old frames
  // may still hold the deleted content. The first column of the answer is 1 when another
  // connection kept the checkpoint from finishing.
  auto busy = db.query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!busy)
    ZV_WARN(kLog, "[Effacement] checkpoint du journal échoué : {}", busy.error());
  else if (*busy != 0)
    ZV_WARN(kLog, "[Effacement] checkpoint du journal incomplet (lecteur actif)");
}

Status erase_patient_data(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                          const std::string& patient_id) {
  // Immediate takes the write lock at once, so no other connection can change the photos between
  // the reading of the file list and the deletion.
  ZV_TRY(auto tx, m.conn.transaction(sql::TxKind::Immediate));
  ZV_TRY(auto files, read_patient_files(m.conn, patient_id));
  ZV_TRY_VOID(delete_patient_rows(m.conn, patient_id));
  return commit_and_remove(m, tx, cache_dir, std::move(files), patient_id);
}

Result<std::uint64_t> patient_erase_immediate(CatalogManager& m,
                                              const std::optional<fs::path>& cache_dir,
                                              const std::string& patient_id) {
  // Declared outside the transaction's block, so the setting lasts through the deletion, the
  // commit and the checkpoint, and is restored on every return.
  SecureDelete secure(m.conn);
  ZV_TRY_VOID(secure.enable());
  std::vector<PhotoFiles> files;
  std::vector<std::string> hashes;
  {
    ZV_TRY(auto tx, m.conn.transaction(sql::TxKind::Immediate));
    ZV_TRY(files, read_patient_files(m.conn, patient_id));
    // A hash that a photo kept here still uses must stay on the server.
    ZV_TRY(hashes, m.conn.query_all(hashes_removed_with_sql("patients"), {patient_id},
                                    [](const sql::Row& r) { return r.get<std::string>(0); }));
    // Queued in the same transaction as the deletion: either both are committed or neither is.
    for (const auto& h : hashes)
      ZV_TRY_VOID(
          m.conn.execute("INSERT OR IGNORE INTO pending_media_erasures (hash) VALUES (?1)", {h}));
    ZV_TRY_VOID(delete_patient_rows(m.conn, patient_id));
    ZV_TRY_VOID(commit_and_remove(m, tx, cache_dir, std::move(files), patient_id));
  }
  clear_traces_of_deleted_rows(m.conn);
  ZV_INFO(kLog,
          "Effacement immédiat (Art. 17) : patient {} — {} média(s) en file d'effacement serveur",
          patient_id, hashes.size());
  // Counts the hashes found, including those already queued that OR IGNORE skipped; 0 when kept
  // photos still use them all.
  return std::uint64_t(hashes.size());
}

}  // namespace zv::catalog
