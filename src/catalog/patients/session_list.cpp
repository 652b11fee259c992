// A patient's sessions as the page lists them, with the capture scenarios used in each.
#include <unordered_map>

#include "row_json.h"
#include "zelvio/catalog/patients/classes.h"
#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/catalog/scenario_lists/scenario_lists.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

using ScenarioEntries = std::unordered_map<std::string, ordered_json>;

// Turns one row of the query below into the page's object. session_core_fields takes columns 0 to
// 8 and this function 9 to 15, by position alone, so a column added or moved in the SELECT must be
// matched here.
Result<json> read_session_list_row(const sql::Row& r, ScenarioEntries& scenarios) {
  ZV_TRY(json o, session_core_fields(r));
  // Read a second time because the core fields keep the title only as json, while
  // session_kind_of_title needs the optional string.
  ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto photos, r.get<std::int64_t>(9));
  ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(10));
  ZV_TRY(bool favorite, r.get<bool>(11));
  ZV_TRY(auto favorited_at, r.get<std::optional<std::string>>(12));
  ZV_TRY(auto last_photo, r.get<std::optional<std::string>>(13));
  ZV_TRY(auto scenario_id, r.get<std::optional<std::string>>(14));
  ZV_TRY(auto class_ids, r.get<std::optional<std::string>>(15));
  o["photosCount"] = photos;
  o["specialtyId"] = opt_json<json>(specialty_id);
  o["isFavorite"] = favorite;
  o["favoritedAt"] = opt_json<json>(favorited_at);
  o["lastPhotoAddedAt"] = opt_json<json>(last_photo);
  o["scenarioId"] = opt_json<json>(scenario_id);
  o["classIds"] = parse_class_ids(class_ids);
  o["kind"] = session_kind_of_title(title);
  // The map is keyed by session id; a session with no entry gets an empty array, so the page can
  // always loop over scenarios.
  auto it = scenarios.find(o["id"].get<std::string>());
  // The row is a sorted object: the scenario entries in it are sorted too.
  o["scenarios"] = it == scenarios.end() ? json::array() : sorted_json(it->second);
  return o;
}

}  // namespace

Result<json> session_list_by_patient(CatalogState& state, const std::string& patient_id) {
  // The span starts before the lock is requested and is marked once it is held, which sets the
  // waiting apart from the query work.
  settings::perf_span span("session_list_by_patient");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  sql::Db& db = (*guard)->conn;
  // Photos in the trash count neither for the total nor for the latest date, so a session with
  // only trashed photos gives 0 and NULL. The scenario id goes through a subquery so that an id
  // whose scenario row is gone comes out as NULL.
  ZV_TRY(auto st,
         db.prepare("SELECT s.id, s.patient_id, s.title, s.notes, s.captured_at, s.status, "
                    "s.treatment_type, s.treatment_phase, s.sync_status, "
                    "(SELECT COUNT(*) FROM photos WHERE session_id = s.id AND deleted_at IS NULL) "
                    "AS photos_count, s.specialty_id, COALESCE(s.is_favorite, 0), "
                    "s.favorited_at, "
                    "(SELECT MAX(created_at) FROM photos WHERE session_id = s.id "
                    "AND deleted_at IS NULL) AS last_photo_added, "
                    "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id), "
                    "s.class_ids FROM sessions s WHERE s.deleted_at IS NULL AND s.patient_id = ? "
                    "ORDER BY s.captured_at DESC"));
  // Fetched once for the whole patient, under the same lock, and then looked up for each row.
  ZV_TRY(auto scenarios, session_scenario_counts(db, patient_id));
  ZV_TRY_VOID(st.bind(1, patient_id));
  json out = json::array();
  while (true) {
    ZV_TRY(bool has_row, st.step());
    // A patient without sessions gets an empty array; an error on any row ends the call and drops
    // the rows gathered so far.
    if (!has_row) return out;
    ZV_TRY(json row, read_session_list_row(st.row(), scenarios));
    out.push_back(std::move(row));
  }
}

}  // namespace zv::catalog
