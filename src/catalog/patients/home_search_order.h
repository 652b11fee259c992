// The order of the home search's sessions and scenario sessions as SQLite gives it, kept in
// memory so that rows read again can be put back in their places without reading the rest.
#pragma once

#include <sqlite3.h>

#include "home_search_cache.h"

namespace zv::catalog {

// One order value of column `col` of the row under `st`: NULL, a date "YYYY-MM-DD HH:MM:SS"
// packed as its digits, or an index into `kind.odd_order` for any other text. Any other type
// clears `kind.ordered` (its place among texts is not kept).
std::int64_t read_order_value(sqlite3_stmt* st, int col, KindCandidates& kind);

// Whether `a` comes before `b` in a full reading of the kind: newest first by the order
// values, then, among equals, sessions in rowid order and scenario sessions by session id and
// scenario id (the order in which the grouping gives them).
class CandidateOrder {
 public:
  CandidateOrder(const KindCandidates& kind, HomeSearchKind which);
  bool operator()(const SearchCandidate& a, const OrderKey& ka, const SearchCandidate& b,
                  const OrderKey& kb) const;

 private:
  const KindCandidates& kind_;
  int values_;
  bool by_rowid_;
};

// How many order values the kind's rows hold (none for the cases, which are never put in place).
int order_values(HomeSearchKind kind);

}  // namespace zv::catalog
