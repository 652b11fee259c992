#include "zelvio/catalog/patients/session_writes.h"

namespace zv::catalog {

Status insert_imported_session(sql::Db& db, const std::string& session_id,
                               const std::string& patient_id) {
  // The schema's status check knows no 'in_progress', and OR IGNORE would silently drop a row
  // that breaks it: the new session takes the schema's first state instead.
  ZV_TRY_VOID(
      db.execute("INSERT OR IGNORE INTO sessions (id, patient_id, title, status, sync_status, "
                 "captured_at, created_at)\n"
                 "VALUES (?1, ?2, ?3, 'draft', 'pending', datetime('now'), datetime('now'))",
                 sql::Params{session_id, patient_id, "Session importée"}));
  return {};
}

Status insert_session(sql::Db& db, const std::string& session_id, const std::string& patient_id,
                      const std::string& title, const std::optional<std::string>& speciality_id) {
  ZV_TRY_VOID(db.execute(
      "INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?1, ?2, ?3, ?4)",
      {session_id, patient_id, title, sql::Value(speciality_id)}));
  return {};
}

Status set_session_speciality_if_missing(sql::Db& db, const std::string& session_id,
                                         const std::string& speciality_id) {
  ZV_TRY_VOID(
      db.execute("UPDATE sessions SET specialty_id = ?1 WHERE id = ?2 AND specialty_id IS NULL",
                 {speciality_id, session_id}));
  return {};
}

}  // namespace zv::catalog
