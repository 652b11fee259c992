// Creating, changing and trashing sessions.
#include <ctime>
#include <system_error>

#include "row_json.h"
#include "zelvio/catalog/patients/classes.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/shell_open.h"

namespace zv::catalog {

namespace {

// Expects created_at and updated_at right after sync_status, as session_update_title selects them.
// The list query has other columns at 9 and 10, so its rows cannot be read with this.
Result<json> read_session_row(const sql::Row& r) {
  ZV_TRY(json o, session_core_fields(r));
  ZV_TRY(auto created_at, r.get<std::string>(9));
  ZV_TRY(auto updated_at, r.get<std::string>(10));
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

// The query does not look at deleted_at, so the patient of a trashed session is found too.
Result<std::string> session_patient_id(sql::Db& db, const std::string& session_id) {
  return db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", {session_id});
}

void remember_patient_speciality(sql::Db& db, const std::string& patient_id,
                                 const std::string& specialty_id) {
  // The patient's last speciality only steers what the page proposes next: a failure is ignored.
  (void)db.execute(
      "UPDATE patients SET last_specialty_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      {specialty_id, patient_id});
}

}  // namespace

// The kind is derived from the title alone, by exact match: "Planches patient" gives "planche",
// but "planches patient" or no title gives "session". Retitling a session can therefore change its
// kind.
const char* session_kind_of_title(const std::optional<std::string>& title) {
  if (title && (*title == "Planches patient" || *title == "Planches exportées")) return "planche";
  return "session";
}

// Day and month are padded to two digits, so the fifth of March gives a title that begins "Session
// 05/03/".
std::string default_session_title() { return format_local_now("Session %d/%m/%Y"); }

Result<std::string> session_create(CatalogState& state, const CreateSessionParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // The patient id names the session's parent folder.
  ZV_TRY_VOID(check_patient_id(p.patient_id));
  // Made here and not by the database, because the same id names the row, the folder on disk and
  // the returned value.
  const std::string id = uuid_v4();
  // No list at all becomes NULL, while a given list, even an empty one, is left to
  // encode_class_ids.
  const std::optional<std::string> class_ids =
      p.class_ids ? encode_class_ids(*p.class_ids) : std::nullopt;
  auto inserted = db.execute(
      "INSERT INTO sessions (id, patient_id, title, notes, treatment_type, treatment_phase, "
      "specialty_id, scenario_id, class_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, p.patient_id, p.title, p.notes, p.treatment_type, p.treatment_phase, p.specialty_id,
       p.scenario_id, class_ids});
  if (!inserted) return fail("Erreur création session: " + inserted.error());
  // A session created without a speciality leaves the patient's last one as it was.
  if (p.specialty_id) remember_patient_speciality(db, p.patient_id, *p.specialty_id);
  // The folders come after the insert, so a refused row leaves no folders behind.
  auto dirs = create_session_folders(catalog_media_dir(**guard), p.patient_id, id);
  if (!dirs) return fail("Erreur création dossiers: " + dirs.error());
  return id;
}

Status session_delete(const host::App& app, CatalogState& state, const std::string& session_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // A failure here returns at once, so the log line and the announcement below happen only for a
  // session that was really put in the trash. The session's folder is not touched by this
  // function.
  ZV_TRY_VOID(trash_put(db, "sessions", session_id));
  ZV_INFO(kPatientsLog, "Séance mise en corbeille: {}", session_id);
  announce_deletions(app);
  return {};
}

Status session_reveal_folder(CatalogState& state, const std::string& session_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto patient_id = session_patient_id((*guard)->conn, session_id);
  if (!patient_id) return fail("Session non trouvée: " + patient_id.error());
  // The path is built before the checks because the refusal message shows it; nothing is opened
  // until they pass.
  const fs::path dir = session_folder(catalog_media_dir(**guard), *patient_id, session_id);
  // Ids from a row may come from anywhere; only a folder of this catalogue is shown.
  const bool plain = is_plain_component(*patient_id) && is_plain_component(session_id);
  std::error_code ec;
  // The error_code overload makes an unreadable path end in the message below instead of an
  // exception; a missing folder is refused there as well.
  const fs::file_status status = fs::status(dir, ec);
  if (!plain || ec || !fs::exists(status))
    return fail("Le dossier de session n'existe pas: " + dir.string());
  auto opened = host::open_folder(dir);
  if (!opened) return fail("Erreur ouverture explorateur: " + opened.error());
  return {};
}

Status session_complete(CatalogState& state, const std::string& session_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  // sync_status goes back to 'pending' together with the new status, as it does when the title
  // changes.
  auto r = (*guard)->conn.execute(
      "UPDATE sessions SET status = 'completed', sync_status = 'pending' WHERE id = ?",
      {session_id});
  if (!r) return fail("Erreur mise à jour session: " + r.error());
  return {};
}

Result<json> session_update_title(CatalogState& state, const std::string& session_id,
                                  const std::string& title) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // An UPDATE that matches no row is not an error in SQL, so an unknown id is noticed only by the
  // SELECT that follows.
  auto r = db.execute(
      "UPDATE sessions SET title = ?, sync_status = 'pending', updated_at = datetime('now') "
      "WHERE id = ?",
      {title, session_id});
  if (!r) return fail("Erreur mise à jour titre: " + r.error());
  ZV_TRY(auto st, db.prepare("SELECT id, patient_id, title, notes, captured_at, status, "
                             "treatment_type, treatment_phase, sync_status, created_at, "
                             "updated_at FROM sessions WHERE id = ?"));
  // Binding, stepping and reading can each fail; running them in a lambda lets the one check after
  // it put the same prefix on all of these errors.
  auto record = [&]() -> Result<json> {
    ZV_TRY_VOID(st.bind(1, session_id));
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return fail(sql::kNoRows);
    return read_session_row(st.row());
  }();
  if (!record) return fail("Session non trouvée: " + record.error());
  return std::move(record).value();
}

Status session_toggle_favorite(CatalogState& state, const std::string& session_id,
                               bool is_favorite) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  // ?1 is used twice, for the flag and for the CASE, which compares it with 1; hence the bool is
  // bound as 1 or 0. Marking a favourite again renews favorited_at, and unmarking sets it to NULL.
  auto r = (*guard)->conn.execute(
      "UPDATE sessions SET is_favorite = ?1, favorited_at = CASE WHEN ?1 = 1 THEN "
      "datetime('now') ELSE NULL END, updated_at = datetime('now') WHERE id = ?2",
      {is_favorite ? 1 : 0, session_id});
  if (!r) return fail("Erreur toggle favori: " + r.error());
  return {};
}

Status session_set_specialty(CatalogState& state, const SetSessionSpecialtyParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // An empty specialty_id is bound as NULL, which takes the speciality off the session.
  auto r = db.execute(
      "UPDATE sessions SET specialty_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      {p.specialty_id, p.session_id});
  if (!r) return fail("Erreur mise à jour spécialité session: " + r.error());
  // Clearing the speciality does not clear the patient's last one. The session is already changed
  // at this point, so a failed patient lookup only skips the reminder and the call still succeeds.
  if (p.specialty_id) {
    if (auto patient_id = session_patient_id(db, p.session_id))
      remember_patient_speciality(db, *patient_id, *p.specialty_id);
  }
  return {};
}

}  // namespace zv::catalog
