// The temporary triggers by which the writes of one connection to what the home search's
// candidates are made of are noted (see home_search_generations.h for what they count).
#pragma once

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Creates the connection's counters and its triggers, unless there already.
Status watch_candidate_rows(sql::Db& db);

}  // namespace zv::catalog
