/*
 * Writes the picture columns of the patient row and prepares the table of local avatar hashes, on
 * a connection the caller already holds, so no lock is taken here.
 */
#include "zelvio/catalog/patients/patient_writes.h"

#include "zelvio/catalog/store/kept_rows.h"

namespace zv::catalog {

Status set_profile_picture_hash(sql::Db& db, const std::string& patient_id,
                                const std::string& hash) {
  ZV_TRY_VOID(
      db.execute("UPDATE patients SET profil_picture_hash = ?1 WHERE id = ?2", {hash, patient_id}));
  return {};
}

Status set_profile_picture(sql::Db& db, const std::string& patient_id, const std::string& name) {
  // Assigning updated_at to itself keeps the date, so this does not pass for an edit of the
  // patient.
  ZV_TRY_VOID(
      db.execute("UPDATE patients SET profil_picture = ?2, updated_at = updated_at WHERE id = ?1",
                 {patient_id, name}));
  return {};
}

Result<std::int64_t> clear_erased_profile_pictures(sql::Db& db) {
  // The hash tested is the one patient_remove_profile_picture writes. A NULL hash does not match,
  // so such rows keep their picture.
  return db.execute(
      "UPDATE patients SET profil_picture = NULL, updated_at = updated_at "
      "WHERE profil_picture_hash = '' AND profil_picture IS NOT NULL");
}

Status ensure_avatar_local_state(sql::Db& db) {
  ZV_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS avatar_local_state (patient_id TEXT PRIMARY KEY, "
              "file_hash TEXT NOT NULL)"));
  return ensure_rows_go_with_theirs(
      db, {{"avatar_local_state", "patient_id", "patients", "", false, true}});
}

}  // namespace zv::catalog
