// The capture scenarios delivered with the system, and their seeding into a catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

struct PredefinedScenario {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  // Step names in capture order; step ids are the scenario id followed by _01, _02, ...
  std::vector<std::string_view> steps;
};

inline constexpr const char* kPredefinedSpecialty = "ortho";

// The id of step `index` (from 0) of a built-in scenario: "<scenario>_01", "<scenario>_02", ...
std::string predefined_step_id(std::string_view scenario_id, std::size_t index);

// The four built-in scenarios, in their sort order (0 to 3), all of speciality 'ortho'.
const std::vector<PredefinedScenario>& predefined_scenarios();

// Inserts the built-in scenarios that are missing, each with its steps. A scenario that
// exists (built-in or edited by the user) is left as it is and gets no steps. Fails with the
// first database error; the rows inserted before it stay. Runs on the caller's connection.
Status seed_predefined_scenarios(sql::Db& db);

}  // namespace zv::catalog
