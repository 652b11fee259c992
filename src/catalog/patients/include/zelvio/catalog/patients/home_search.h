// The home page's search: sessions with a speciality, clinical cases and scenario sessions
// whose texts hold every typed word, each kind with its own total and page of list records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

struct HomeSearchQuery {
  std::string query;
  std::optional<std::string> specialty_id;
  // One of "sessions", "cases", "scenarios"; all three when none.
  std::optional<std::string> kind;
  std::optional<std::uint64_t> offset;  // 0 when none
  std::optional<std::uint64_t> limit;   // 20 when none, 0 counts as 1
};

// {kind: {"items": [...], "total": n}} for each kind searched, under one hold of the
// catalogue lock. "Type de recherche inconnu : {kind}" for a kind that is none of the three;
// a database error answers its text.
Result<json> home_search(CatalogState& state, const HomeSearchQuery& q);

// The words of a query: its folded form split at spaces.
std::vector<std::string> home_search_tokens(std::string_view query);

}  // namespace zv::catalog
