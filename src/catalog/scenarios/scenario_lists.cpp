/*
 * Reads which sessions have photos filed in which scenarios and shapes the result as JSON. Both
 * readers go from a photo to its step and on to the step's scenario, then group by session and
 * scenario, so a session with photos filed under two scenarios gives two entries. The session's
 * own scenario_id plays no part. One reader answers a flat array with patient and session details,
 * the other a map from session id to short entries, and both name an entry "session:scenario".
 * They leave out deleted photos and sessions, and take no lock themselves.
 */
#include "zelvio/catalog/scenario_lists.h"

#include <string>

namespace zv::catalog {

namespace {

ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Columns are read by number, so this function and the SELECT list in read_session_list_entry must
// change together: a column inserted in the middle shifts all those after it.
Result<ordered_json> read_entry(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto entry_id, r.get<std::string>(1));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto captured_at, r.get<std::string>(3));
  ZV_TRY(auto created_at, r.get<std::string>(4));
  ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto patient_id, r.get<std::string>(6));
  ZV_TRY(auto nom, r.get<std::string>(7));
  ZV_TRY(auto prenom, r.get<std::string>(8));
  ZV_TRY(auto naissance, r.get<std::optional<std::string>>(9));
  ZV_TRY(auto photos, r.get<std::int64_t>(10));
  ZV_TRY(auto last_photo, r.get<std::optional<std::string>>(11));
  ZV_TRY(auto scenario_id, r.get<std::string>(12));
  ZV_TRY(auto scenario_name, r.get<std::string>(13));
  ZV_TRY(auto steps, r.get<std::int64_t>(14));
  ZV_TRY(auto filed, r.get<std::int64_t>(15));
  ordered_json o;
  o["id"] = id;
  o["entryId"] = entry_id;
  o["title"] = opt_json(title);
  o["capturedAt"] = captured_at;
  o["createdAt"] = created_at;
  o["specialtyId"] = opt_json(specialty_id);
  o["patientId"] = patient_id;
  o["patientNom"] = nom;
  o["patientPrenom"] = prenom;
  o["patientDateNaissance"] = opt_json(naissance);
  o["photosCount"] = photos;
  o["lastPhotoAt"] = opt_json(last_photo);
  o["scenarioId"] = scenario_id;
  o["scenarioName"] = scenario_name;
  o["scenarioStepCount"] = steps;
  o["scenarioPhotoCount"] = filed;
  o["kind"] = "scenario";
  return o;
}

}  // namespace

// The filters combine, and one without a value lets everything through. entry_ids_json is a JSON
// array of "session:scenario" names, session_ids_json one of session ids; an empty array in either
// matches nothing. Entry names are tested only after grouping, so giving the session ids as well
// saves grouping photos that would be thrown away.
Result<ordered_json> read_session_list_entry(sql::Db& db,
                                             const std::optional<std::string>& patient_id,
                                             const std::optional<std::string>& specialty_id,
                                             const std::optional<std::string>& entry_ids_json,
                                             const std::optional<std::string>& session_ids_json) {
  // The filed photos are grouped first, then each group is joined to its session, patient and
  // scenario. Separate statement texts rather than "?1 IS NULL OR" tests, so that each picks the
  // photos through its own index: every filed photo, the patient's sessions, or the listed ones.
  static const std::string head =
      "WITH g AS (SELECT ph.session_id AS sid, st.scenario_id AS scid, COUNT(*) AS n, "
      "MAX(ph.created_at) AS last_created FROM photos ph "
      "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id WHERE ";
  // The inner counts cover the whole session, g.n only this scenario's photos. A session of 10
  // live photos, 4 of them filed in a scenario of 6 steps, gives photosCount 10, scenarioStepCount
  // 6 and scenarioPhotoCount 4.
  static const std::string tail =
      " AND ph.scenario_step_id IS NOT NULL AND ph.deleted_at IS NULL "
      "GROUP BY ph.session_id, st.scenario_id) "
      "SELECT s.id, s.id || ':' || sc.id, s.title, s.captured_at, s.created_at, "
      "s.specialty_id, pa.id, pa.nom, pa.prenom, pa.date_naissance, "
      "(SELECT COUNT(*) FROM photos a WHERE a.session_id = s.id AND a.deleted_at IS NULL), "
      "(SELECT MAX(COALESCE(a.captured_at_exif, a.created_at)) FROM photos a "
      "WHERE a.session_id = s.id AND a.deleted_at IS NULL), sc.id, sc.name, "
      "(SELECT COUNT(*) FROM shooting_scenario_steps x WHERE x.scenario_id = sc.id), g.n "
      "FROM g JOIN sessions s ON s.id = g.sid JOIN shooting_scenarios sc ON sc.id = g.scid "
      "JOIN patients pa ON pa.id = s.patient_id "
      "WHERE s.deleted_at IS NULL AND pa.deleted_at IS NULL "
      "AND (?1 IS NULL OR s.patient_id = ?1) AND (?2 IS NULL OR s.specialty_id = ?2) "
      "AND (?3 IS NULL OR (s.id || ':' || sc.id) IN (SELECT value FROM json_each(?3))) "
      "ORDER BY s.created_at DESC, s.captured_at DESC, g.last_created DESC";
  // The 1 is a condition that is always true, there because tail begins with AND.
  static const std::string all_sql = head + "1" + tail;
  static const std::string patient_sql =
      head + "ph.session_id IN (SELECT id FROM sessions WHERE patient_id = ?1)" + tail;
  static const std::string listed_sql =
      head + "ph.session_id IN (SELECT value FROM json_each(?4))" + tail;
  sql::Params params{patient_id, specialty_id, entry_ids_json};
  // ?4 occurs only in listed_sql, so the fourth value is bound only when that text is the one
  // chosen below.
  if (session_ids_json) params.emplace_back(*session_ids_json);
  // Session ids win over the patient when choosing the text, but the patient filter still holds,
  // because tail tests ?1 in all three.
  const std::string& text = session_ids_json ? listed_sql : patient_id ? patient_sql : all_sql;
  ZV_TRY(auto rows,
         db.query_all(text, params, read_entry));
  ordered_json out = ordered_json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// Covers one patient's sessions. A session with no filed photo has no key in the map, so a caller
// has to treat a missing key as an empty list.
Result<std::unordered_map<std::string, ordered_json>> session_scenario_counts(
    sql::Db& db, const std::string& patient_id) {
  std::unordered_map<std::string, ordered_json> out;
  ZV_TRY(auto st,
         db.prepare("SELECT ph.session_id, sc.id, sc.name, "
                    "(SELECT COUNT(*) FROM shooting_scenario_steps x WHERE x.scenario_id = sc.id), "
                    "COUNT(*) FROM photos ph "
                    "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
                    "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
                    "JOIN sessions s ON s.id = ph.session_id "
                    "WHERE s.patient_id = ?1 AND ph.deleted_at IS NULL AND s.deleted_at IS NULL "
                    "GROUP BY ph.session_id, sc.id ORDER BY MAX(ph.created_at) DESC"));
  ZV_TRY_VOID(st.bind(1, patient_id));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return out;
    const sql::Row r = st.row();
    ZV_TRY(auto session_id, r.get<std::string>(0));
    ZV_TRY(auto scenario_id, r.get<std::string>(1));
    ZV_TRY(auto name, r.get<std::string>(2));
    ZV_TRY(auto steps, r.get<std::int64_t>(3));
    ZV_TRY(auto photos, r.get<std::int64_t>(4));
    // Creates the array on the session's first row and finds it again on later ones. Rows arrive
    // with the latest created photo first, so each array keeps its scenarios in that order,
    // although the map itself has none.
    auto [it, _] = out.try_emplace(session_id, ordered_json::array());
    ordered_json e;
    e["entryId"] = session_id + ":" + scenario_id;
    e["scenarioId"] = scenario_id;
    e["scenarioName"] = name;
    e["scenarioStepCount"] = steps;
    e["scenarioPhotoCount"] = photos;
    it->second.push_back(std::move(e));
  }
}

}  // namespace zv::catalog
