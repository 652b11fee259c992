/*
 * Reads back what the connection's temporary triggers have noted, changing nothing;
 * watch_candidate_rows must have run on this same connection first, since the temp tables queried
 * here exist only there and a missing one makes the query fail.
 */
#include "home_search_generations.h"

namespace zv::catalog {

Result<Generations> read_generations(sql::Db& db) {
  Generations g{};
  for (std::size_t kind = 0; kind < g.size(); ++kind) {
    ZV_TRY(g[kind],
           db.query_value<std::int64_t>("SELECT n FROM temp.zv_search_generations WHERE kind = ?",
                                        {std::int64_t(kind)}));
  }
  return g;
}

Result<std::vector<std::int64_t>> read_touched_sessions(sql::Db& db) {
  std::vector<std::int64_t> out;
  ZV_TRY(auto st, db.prepare("SELECT rowid_ FROM temp.zv_search_sessions ORDER BY rowid_"));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    out.push_back(sqlite3_column_int64(st.handle(), 0));
  }
  return out;
}

}  // namespace zv::catalog
