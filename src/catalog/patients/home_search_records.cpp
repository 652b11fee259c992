#include "home_search_records.h"

#include "row_json.h"
#include "zelvio/catalog/patients/clinical_cases.h"
#include "zelvio/catalog/patients/disciplines.h"
#include "zelvio/catalog/scenario_lists/scenario_lists.h"

namespace zv::catalog {

Result<json> read_scenario_session_entries(sql::Db& db,
                                           const std::optional<std::string>& specialty_id,
                                           const std::string& entry_ids_json,
                                           const std::string& session_ids_json) {
  // The sessions narrow the scan to their photos (an entry id cannot be split: a session id
  // may hold a colon); the pair test keeps the listed scenarios.
  ZV_TRY(auto entries,
         read_session_list_entry(db, std::nullopt, specialty_id, entry_ids_json, session_ids_json));
  // Answered inside the search's sorted groups, as every other row there.
  return sorted_json(entries);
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
