// The link of a patient to a file of the practice management software, and the home page's
// change signatures.
#include "row_json.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

// The limit is compared with utf8_length and not with the byte size, so an accented letter does
// not use up two places for its two bytes.
constexpr std::size_t kMaxExternalIdChars = 50;

// Expects an id already trimmed, a system already normalised, both non-empty, and the catalogue
// lock held by the caller, as patient_set_external_link arranges. That lock covers both the check
// and the update, so no other holder of it can take the same number in between.
Status set_link(sql::Db& db, const std::string& patient_id, const std::string& external_id,
                const std::string& system) {
  if (utf8_length(external_id) > kMaxExternalIdChars)
    return fail("Numéro de dossier trop long (" + std::to_string(kMaxExternalIdChars) +
                " caractères au plus)");
  // A failing check lets the link through: the update below still runs under the same lock.
  auto taken = db.query_optional(
      "SELECT 1 FROM patients WHERE deleted_at IS NULL AND external_system = ?1 "
      "AND external_id = ?2 AND id <> ?3 LIMIT 1",
      {system, external_id, patient_id}, [](const sql::Row&) { return true; });
  // The query leaves out the patient itself and the trashed ones: saving the same link again on
  // its own patient succeeds, and a number held only by a trashed patient can be given to another
  // one.
  if (taken.ok() && taken->has_value())
    return fail("Le dossier " + external_id + " est déjà relié à une autre fiche Zelvio");
  // The status goes back to 'pending', so patient_count_pending counts the row again.
  auto n = db.execute(
      "UPDATE patients SET external_id = ?2, external_system = ?3, sync_status = 'pending', "
      "updated_at = datetime('now') WHERE id = ?1",
      {patient_id, external_id, system});
  // An SQL error and an unknown patient are told apart here: the first gives no count at all, the
  // second a count of zero rows.
  if (!n) return fail("Erreur enregistrement du lien: " + n.error());
  if (*n == 0) return fail("Patient introuvable");
  // The file number is the practice's identifier of a person: it stays out of the log.
  ZV_INFO(kPatientsLog, "[Patient] {} : relié à {}", patient_id, system);
  return {};
}

// Puts the system back to 'manual', the default patient_create uses for a patient without one. The
// update matches on the patient id alone, so removing a link that is not there succeeds too.
Status remove_link(sql::Db& db, const std::string& patient_id) {
  auto n = db.execute(
      "UPDATE patients SET external_id = NULL, external_system = 'manual', "
      "sync_status = 'pending', updated_at = datetime('now') WHERE id = ?1",
      {patient_id});
  if (!n) return fail("Erreur retrait du lien: " + n.error());
  if (*n == 0) return fail("Patient introuvable");
  ZV_INFO(kPatientsLog, "[Patient] {} : lien au logiciel de gestion retiré", patient_id);
  return {};
}

}  // namespace

// Finding nothing is not an error: a blank id, a blank system and an unknown pair all answer JSON
// null. Errors are kept for a catalogue that cannot be locked or read.
Result<json> patient_find_by_external(CatalogState& state, const std::string& external_id,
                                      const std::string& external_system) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  // The same trimming and normalising as in patient_set_external_link, so that a pair typed with
  // stray spaces, or a system in other capitals, still meets the stored text.
  const std::string id(trim_unicode(external_id));
  const std::string system = normalize_external_system(external_system);
  if (id.empty() || system.empty()) return json(nullptr);
  // The column order is the one patient_core_fields reads by position. Only set_link checks that a
  // pair is free, while patient_create and patient_update write one directly, so several rows may
  // match; the latest updated one is returned.
  ZV_TRY(auto row, (*guard)->conn.query_optional(
                       "SELECT id, nom, prenom, date_naissance, email, telephone, external_id, "
                       "external_system, sync_status, created_at, updated_at FROM patients "
                       "WHERE deleted_at IS NULL AND external_system = ?1 AND external_id = ?2 "
                       "ORDER BY updated_at DESC LIMIT 1",
                       {system, id}, [](const sql::Row& r) { return patient_core_fields(r); }));
  return row ? std::move(*row) : json(nullptr);
}

Status patient_set_external_link(CatalogState& state, const std::string& patient_id,
                                 const std::optional<std::string>& external_id,
                                 const std::optional<std::string>& external_system) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::string id = external_id ? std::string(trim_unicode(*external_id)) : std::string();
  const std::string system =
      external_system ? normalize_external_system(*external_system) : std::string();
  // A link needs both halves. If either is absent or blank, the call removes the link instead, so
  // there is no way to store a number without its system here.
  if (!id.empty() && !system.empty()) return set_link(db, patient_id, id, system);
  return remove_link(db, patient_id);
}

// Returns an object from patient id to a text that changes when something in the patient, its
// sessions or its photos does. The text is meant for comparison with an earlier one, not for being
// taken apart.
Result<json> patient_home_signatures(CatalogState& state) {
  settings::perf_span span("patient_home_signatures");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  // Each COALESCE is needed because joining a NULL with || makes the whole text NULL, and a
  // patient without sessions or photos gets NULLs from the LEFT JOINs. The subqueries group by
  // patient before joining, so sessions and photos do not multiply each other's counts. Counts
  // stand beside the dates because a deletion may leave the latest date alone: trashing the oldest
  // of three photos moves the count from 3 to 2 but not MAX(created_at).
  ZV_TRY(auto st,
         (*guard)->conn.prepare(
             "SELECT p.id, COALESCE(p.updated_at, '') || '|' || COALESCE(p.last_opened_at, '') "
             "|| '|' || COALESCE(p.open_count, 0) || '|' || COALESCE(p.last_specialty_id, '') "
             "|| '|' || COALESCE(p.profil_picture, '') || '|' || "
             "COALESCE(p.profil_picture_hash, '') || '|' || COALESCE(s.n, 0) || '|' || "
             "COALESCE(s.maj, '') || '|' || COALESCE(f.n, 0) || '|' || COALESCE(f.ajout, '') "
             "|| '|' || COALESCE(f.maj, '') FROM patients p "
             "LEFT JOIN (SELECT patient_id, COUNT(*) AS n, MAX(updated_at) AS maj FROM sessions "
             "WHERE deleted_at IS NULL GROUP BY patient_id) s ON s.patient_id = p.id "
             "LEFT JOIN (SELECT se.patient_id, COUNT(*) AS n, MAX(ph.created_at) AS ajout, "
             "MAX(ph.updated_at) AS maj FROM photos ph JOIN sessions se ON se.id = ph.session_id "
             "WHERE ph.deleted_at IS NULL GROUP BY se.patient_id) f ON f.patient_id = p.id "
             "WHERE p.deleted_at IS NULL"));
  json out = json::object();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row r = st.row();
    ZV_TRY(auto id, r.get<std::string>(0));
    ZV_TRY(auto signature, r.get<std::string>(1));
    out[std::move(id)] = std::move(signature);
  }
  return out;
}

}  // namespace zv::catalog
