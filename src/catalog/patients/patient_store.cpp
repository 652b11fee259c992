// Creating, reading, listing, updating and trashing patients.
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

// read_patient_record reads these by position: notes at 6, the picture at 12, the open count at
// 13, the specialty at 14 and the last opening at 15. A column added or moved here must be
// followed there.
constexpr const char* kPatientColumns =
    "id, nom, prenom, date_naissance, email, telephone, notes, external_id, external_system, "
    "sync_status, created_at, updated_at, profil_picture, COALESCE(open_count, 0), "
    "last_specialty_id, last_opened_at";

// The same list without notes and last_opened_at. Leaving out notes moves what follows it down by
// one, so the picture is at 11 and the open count at 12, as read_patient_list_row expects.
constexpr const char* kListColumns =
    "id, nom, prenom, date_naissance, email, telephone, external_id, external_system, "
    "sync_status, created_at, updated_at, profil_picture, COALESCE(open_count, 0), "
    "last_specialty_id";

// The system a new patient's link is stored under: normalised, or the default when nothing
// is left of it.
std::string system_or(const std::optional<std::string>& given, const char* fallback) {
  if (!given) return fallback;
  std::string s = normalize_external_system(*given);
  return s.empty() ? std::string(fallback) : s;
}

// Unlike system_or, an absent system stays absent: it is bound as NULL and the COALESCE in
// patient_update then keeps the stored one.
std::optional<std::string> normalized_system(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  return normalize_external_system(*given);
}

// Used for the log line only, where an absent flag must be told apart from a false one.
std::string optional_flag_text(const std::optional<bool>& b) {
  if (!b) return "None";
  return *b ? "Some(true)" : "Some(false)";
}

// A static inside the function is built at the first call, so an announcer can be set from another
// file's start-up code whatever the order of initialisation.
Mutex<DeletionAnnouncer>& announcer() {
  static Mutex<DeletionAnnouncer> a;
  return a;
}

}  // namespace

// There is one announcer at a time: a new one replaces the former, and an empty one switches the
// announcements off.
void set_deletion_announcer(DeletionAnnouncer a) {
  *announcer().lock_ignoring_poison() = std::move(a);
}

// Copies the announcer and lets go of its mutex before the call, so an announcer that itself calls
// set_deletion_announcer does not block on it. Nothing happens when none is set.
void announce_deletions(const host::App& app) {
  DeletionAnnouncer a = *announcer().lock_ignoring_poison();
  if (a) a(app);
}

// Returns the id of the new row, either the given one or a fresh UUID.
Result<std::string> patient_create(CatalogState& state, const CreatePatientParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // The id also names the patient's picture folder, so one that is not a plain path component is
  // refused before the row exists.
  if (p.id) ZV_TRY_VOID(check_patient_id(*p.id));
  const std::string id = p.id ? *p.id : uuid_v4();
  const int is_demo = p.is_demo.value_or(false) ? 1 : 0;
  // The log gets the id and the flag, not the name or contact details.
  ZV_INFO(kPatientsLog, "[patient_create] Creating patient {} with is_demo={}", id, is_demo);
  // The row starts as 'pending', and a missing or blank external system is stored as 'manual'.
  auto r = db.execute(
      "INSERT INTO patients (id, nom, prenom, date_naissance, email, telephone, notes, "
      "external_id, external_system, is_demo, sync_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')",
      {id, p.nom, p.prenom, p.date_naissance, p.email, p.telephone, p.notes, p.external_id,
       system_or(p.external_system, "manual"), is_demo});
  if (!r) return fail("Erreur création patient: " + r.error());
  return id;
}

// Can be repeated with the same id: the first call inserts the patient, the later ones return the
// id and leave the name, birth date and link as they are.
Result<std::string> patient_ensure_exists(CatalogState& state, const EnsurePatientParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(check_patient_id(p.id));
  // The lookup does not filter on deleted_at, so a trashed patient counts as existing and is not
  // inserted a second time.
  auto found = db.query_optional("SELECT 1 FROM patients WHERE id = ?", {p.id},
                                 [](const sql::Row&) { return true; });
  // A failed lookup counts as absent, and the INSERT below is then tried.
  const bool exists = found.ok() && found->has_value();
  ZV_INFO(kPatientsLog, "[patient_ensure_exists] id={}, is_demo={}, exists={}", p.id,
          optional_flag_text(p.is_demo), exists);
  if (exists) {
    // The demo flag can only be raised here: false or absent leaves it alone. The WHERE clause
    // skips rows already flagged, so a repeated call reports 0 rows.
    if (p.is_demo.value_or(false)) {
      auto n = db.execute(
          "UPDATE patients SET is_demo = 1 WHERE id = ? AND COALESCE(is_demo, 0) = 0", {p.id});
      if (!n) return fail("Erreur mise à jour is_demo: " + n.error());
      ZV_INFO(kPatientsLog,
              "[patient_ensure_exists] Updated is_demo for existing patient, rows affected: {}",
              *n);
    }
    return p.id;
  }
  // The fallback system is 'external' here, not 'manual' as in patient_create. The sync status is
  // not named and takes the column's default.
  auto r = db.execute(
      "INSERT INTO patients (id, nom, prenom, date_naissance, external_id, external_system, "
      "is_demo) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {p.id, p.nom, p.prenom, p.date_naissance, p.external_id,
       system_or(p.external_system, "external"), p.is_demo.value_or(false) ? 1 : 0});
  if (!r) return fail("Erreur création patient: " + r.error());
  return p.id;
}

// Partial update: each absent member is bound as NULL, and COALESCE then keeps the stored value.
// With only a telephone given, the name, e-mail and notes stay as they were. It follows that an
// absent or null member cannot be used to clear a column.
Status patient_update(CatalogState& state, const UpdatePatientParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(
      "UPDATE patients SET nom = COALESCE(?2, nom), prenom = COALESCE(?3, prenom), "
      "date_naissance = COALESCE(?4, date_naissance), email = COALESCE(?5, email), "
      "telephone = COALESCE(?6, telephone), notes = COALESCE(?7, notes), "
      "external_id = COALESCE(?8, external_id), external_system = COALESCE(?9, external_system), "
      "sync_status = 'pending', updated_at = datetime('now') WHERE id = ?1",
      {p.id, p.nom, p.prenom, p.date_naissance, p.email, p.telephone, p.notes, p.external_id,
       normalized_system(p.external_system)});
  if (!r) return fail("Erreur mise à jour patient: " + r.error());
  return {};
}

// Trashed patients are found as well, since only the id is tested. An unknown id is an error here,
// unlike in patient_find_by_external, which answers null.
Result<json> patient_get(CatalogState& state, const std::string& id) {
  settings::perf_span span("patient_get");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  CatalogManager& m = **guard;
  // The media path is passed along because the record carries the picture's full path and its
  // file's modification time, read from disk for this call.
  auto r = m.conn.query_row(
      std::string("SELECT ") + kPatientColumns + " FROM patients WHERE id = ?", {id},
      [&](const sql::Row& row) { return read_patient_record(row, m.config.media_path); });
  if (!r) return fail("Patient non trouvé: " + r.error());
  return std::move(r).value();
}

// Without a limit the list stops at 100 patients, and without an offset it starts at the first.
Result<json> patient_list(CatalogState& state, const std::optional<std::string>& search,
                          std::optional<std::int32_t> limit, std::optional<std::int32_t> offset) {
  settings::perf_span span("patient_list");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  CatalogManager& m = **guard;
  std::optional<std::string> pattern;
  // The search finds the text anywhere in either name: "mar" becomes "%mar%" and matches both
  // "Marie" and "Lamarck". Without a search the pattern is bound as NULL, and the "?1 IS NULL"
  // test lets all untrashed patients through.
  if (search) pattern = "%" + *search + "%";
  ZV_TRY(auto rows, m.conn.query_all(std::string("SELECT ") + kListColumns +
                                         " FROM patients WHERE deleted_at IS NULL "
                                         "AND (?1 IS NULL OR nom LIKE ?1 OR prenom LIKE ?1) "
                                         "ORDER BY nom, prenom LIMIT ?2 OFFSET ?3",
                                     {pattern, limit.value_or(100), offset.value_or(0)},
                                     [&](const sql::Row& row) {
                                       return read_patient_list_row(row, m.config.media_path);
                                     }));
  return json(std::move(rows));
}

// The announcement comes only after trash_put succeeded. The catalogue guard is still held at that
// point, so the announcer runs under the catalogue lock and must not wait for it.
Status patient_delete(const host::App& app, CatalogState& state, const std::string& patient_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(trash_put(db, "patients", patient_id));
  ZV_INFO(kPatientsLog, "Patient mis en corbeille: {}", patient_id);
  announce_deletions(app);
  return {};
}

// Trashed patients are counted too, as the query looks at the status alone.
Result<std::int64_t> patient_count_pending(CatalogState& state) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto n = (*guard)->conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM patients WHERE sync_status = 'pending'");
  if (!n) return fail("Erreur count pending: " + n.error());
  return *n;
}

// Returns the count after the increment. It is read back under the same lock, so it belongs to
// this call; an open count of NULL becomes 1. An unknown patient updates no row and gives 0.
Result<std::int32_t> patient_increment_open(CatalogState& state, const std::string& patient_id) {
  settings::perf_span span("patient_increment_open");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  sql::Db& db = (*guard)->conn;
  // updated_at moves together with last_opened_at, so an opening also changes the patient's home
  // signature.
  auto r = db.execute(
      "UPDATE patients SET open_count = COALESCE(open_count, 0) + 1, "
      "last_opened_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1",
      {patient_id});
  if (!r) return fail("Erreur incrément open_count: " + r.error());
  return db
      .query_value<std::int32_t>("SELECT COALESCE(open_count, 0) FROM patients WHERE id = ?",
                                 {patient_id})
      .value_or(0);
}

}  // namespace zv::catalog
