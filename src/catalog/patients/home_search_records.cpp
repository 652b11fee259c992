#include "home_search_records.h"
#include "row_json.h"

#include "zelvio/catalog/clinical_cases.h"
#include "zelvio/catalog/disciplines.h"

namespace zv::catalog {

namespace {

Result<json> read_scenario_entry(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto entry_id, r.get<std::string>(1));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto captured_at, r.get<std::string>(3));
  ZV_TRY(auto created_at, r.get<std::string>(4));
  ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto patient_id, r.get<std::string>(6));
  ZV_TRY(auto nom, r.get<std::string>(7));
  ZV_TRY(auto prenom, r.get<std::string>(8));
  ZV_TRY(auto date_naissance, r.get<std::optional<std::string>>(9));
  ZV_TRY(auto photos_count, r.get<std::int64_t>(10));
  ZV_TRY(auto last_photo_at, r.get<std::optional<std::string>>(11));
  ZV_TRY(auto scenario_id, r.get<std::string>(12));
  ZV_TRY(auto scenario_name, r.get<std::string>(13));
  ZV_TRY(auto step_count, r.get<std::int64_t>(14));
  ZV_TRY(auto scenario_photo_count, r.get<std::int64_t>(15));
  return json{{"id", id},
              {"entryId", entry_id},
              {"title", opt_text(title)},
              {"capturedAt", captured_at},
              {"createdAt", created_at},
              {"specialtyId", opt_text(specialty_id)},
              {"patientId", patient_id},
              {"patientNom", nom},
              {"patientPrenom", prenom},
              {"patientDateNaissance", opt_text(date_naissance)},
              {"photosCount", photos_count},
              {"lastPhotoAt", opt_text(last_photo_at)},
              {"scenarioId", scenario_id},
              {"scenarioName", scenario_name},
              {"scenarioStepCount", step_count},
              {"scenarioPhotoCount", scenario_photo_count},
              {"kind", "scenario"}};
}

}  // namespace

Result<json> read_scenario_session_entries(sql::Db& db,
                                           const std::optional<std::string>& specialty_id,
                                           const std::string& entry_ids_json,
                                           const std::string& session_ids_json) {
  // The page's sessions are picked first through the photos' session index (an entry id
  // cannot be split: a session id may hold a colon); the pair test keeps the listed scenarios.
  ZV_TRY(auto rows,
         db.query_all(
             "SELECT s.id, s.id || ':' || sc.id, s.title, s.captured_at, s.created_at, "
             "s.specialty_id, p.id, p.nom, p.prenom, p.date_naissance, "
             "(SELECT COUNT(*) FROM photos a WHERE a.session_id = s.id AND a.deleted_at IS NULL), "
             "(SELECT MAX(COALESCE(a.captured_at_exif, a.created_at)) FROM photos a "
             "WHERE a.session_id = s.id AND a.deleted_at IS NULL), sc.id, sc.name, "
             "(SELECT COUNT(*) FROM shooting_scenario_steps x WHERE x.scenario_id = sc.id), "
             "COUNT(*) FROM photos ph "
             "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
             "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
             "JOIN sessions s ON s.id = ph.session_id JOIN patients p ON p.id = s.patient_id "
             "WHERE ph.session_id IN (SELECT value FROM json_each(?3)) "
             "AND ph.deleted_at IS NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
             "AND (?1 IS NULL OR s.specialty_id = ?1) "
             "AND (s.id || ':' || sc.id) IN (SELECT value FROM json_each(?2)) "
             "GROUP BY s.id, sc.id "
             "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC",
             {specialty_id, entry_ids_json, session_ids_json}, read_scenario_entry));
  return json(std::move(rows));
}

Result<json> home_search_page_records(sql::Db& db, HomeSearchKind kind,
                                      const std::optional<std::string>& specialty_id,
                                      const std::string& ids_json,
                                      const std::string& session_ids_json) {
  switch (kind) {
    case HomeSearchKind::Sessions:
      return query_sessions_by_specialty(db, specialty_id, ids_json);
    case HomeSearchKind::Cases:
      return query_clinical_cases(db, specialty_id, ids_json);
    case HomeSearchKind::Scenarios:
      break;
  }
  return read_scenario_session_entries(db, specialty_id, ids_json, session_ids_json);
}

}  // namespace zv::catalog
