// The full list records of one page of home search results.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

enum class HomeSearchKind { Sessions, Cases, Scenarios };

// The records of the identifiers listed in `ids_json` (a compact JSON array of texts), filtered
// by the speciality and ordered as the candidates: speciality session entries, clinical case
// list entries, or scenario session entries (identifiers "<sessionId>:<scenarioId>", whose
// sessions `session_ids_json` lists).
Result<json> home_search_page_records(sql::Db& db, HomeSearchKind kind,
                                      const std::optional<std::string>& specialty_id,
                                      const std::string& ids_json,
                                      const std::string& session_ids_json);

// SessionListEntry objects of the listed "<sessionId>:<scenarioId>" pairs: one per session and
// scenario into whose steps a live photo of the live session of a live patient is filed.
// `session_ids_json` lists the pairs' sessions.
Result<json> read_scenario_session_entries(sql::Db& db,
                                           const std::optional<std::string>& specialty_id,
                                           const std::string& entry_ids_json,
                                           const std::string& session_ids_json);

}  // namespace zv::catalog
