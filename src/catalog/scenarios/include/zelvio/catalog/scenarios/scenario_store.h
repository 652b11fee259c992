// Capture scenarios: the scenario store and its editing, the filing of a session's photos into
// the views of the scenario it follows, the filing moves, the series lists and planche sources.
// The operations taking a connection run under the catalogue lock their caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

void register_scenario_commands(cmd::Registry& r);

// One entry of a new step list: `id` names the current step it continues, else a new step.
struct StepInput {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> hint;
  static Result<StepInput> from_json(const json& j);
};

// A scenario or step name: trimmed of Unicode white space, then cut to 120 scalar values (no
// second trim). "Le nom ne peut pas être vide" when nothing is left.
Result<std::string> apply_name_rule(const std::string& name);

// The ScenarioRecord (steps by position, then id), or none for an unknown id.
Result<std::optional<ordered_json>> load_scenario(sql::Db& db, const std::string& id);

// Makes the scenario's steps equal the list, keeping the ids of continued steps; the steps left
// out are deleted after their photos are unfiled. No transaction of its own.
Status replace_scenario_steps(sql::Db& db, const std::string& scenario_id,
                              const std::vector<StepInput>& steps);

struct ScenarioStep {
  std::string id;
  std::string name;
  std::int64_t position = 0;
};

// The scenario's steps by position, then id; empty for an unknown scenario.
Result<std::vector<ScenarioStep>> scenario_steps_in_order(sql::Db& db,
                                                          const std::string& scenario_id);

// One flag per step: empty and before the last filled step.
std::vector<bool> missing_step_flags(const std::vector<bool>& filled);

// Nothing for an unknown session, a session without scenario or whose scenario is gone.
Result<std::optional<std::string>> find_session_scenario_id(sql::Db& conn,
                                                            const std::string& session_id);

// "missing:<sessionId>:<stepId>", what other subsystems take in place of a photo id.
std::string missing_slot_id(const std::string& session_id, const std::string& step_id);

}  // namespace zv::catalog
