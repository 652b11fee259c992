#include "common.h"

#include <cstdio>

namespace zv::export_queue {

Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = catalog::lock_open_catalog(state);
  if (!g && g.error() == kPoisonedLock) return fail("Lock error: " + g.error());
  return g;
}

Result<sql::Db> open_side_connection(const fs::path& db_path) {
  ZV_TRY(sql::Db db, sql::Db::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(catalog::kBusyTimeoutMs)));
  return db;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace zv::export_queue
