// What the triggers of home_search_triggers.h noted on one connection: a counter per kind of
// candidate, and the sessions written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// By HomeSearchKind, then the scenarios and their steps.
using Generations = std::array<std::int64_t, 4>;
constexpr std::size_t kScenarioTables = 3;

Result<Generations> read_generations(sql::Db& db);
// The rowids of the sessions written, in order.
Result<std::vector<std::int64_t>> read_touched_sessions(sql::Db& db);

}  // namespace zv::catalog
