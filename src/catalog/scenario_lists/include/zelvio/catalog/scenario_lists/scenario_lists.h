// Photo series filed by capture scenario: one entry per (session, scenario) pair holding at
// least one live filed photo, with the session's patient and the series' progress. Both readers
// run on a connection whose catalogue lock the caller holds.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// SessionListEntry objects (17 keys, "kind" "scenario"), newest session first (ties: session id,
// then scenario id, in byte order). Filters that are none let every row through;
// `entry_ids_json` is a JSON array of "<sessionId>:<scenarioId>" texts. `session_ids_json`, a
// JSON array of the listed entries' sessions, only narrows the scan to those sessions' photos
// (the home search knows them).
Result<ordered_json> read_session_list_entry(
    sql::Db& db, const std::optional<std::string>& patient_id,
    const std::optional<std::string>& specialty_id,
    const std::optional<std::string>& entry_ids_json,
    const std::optional<std::string>& session_ids_json = std::nullopt);

// Session id → its progress records {entryId, scenarioId, scenarioName, scenarioStepCount,
// scenarioPhotoCount}, the scenario with the newest filed photo first. The patient's own
// deletion is not looked at.
Result<std::unordered_map<std::string, ordered_json>> session_scenario_counts(
    sql::Db& db, const std::string& patient_id);

}  // namespace zv::catalog
