/*
 * Gives the export queue its catalogue access, path and text helpers, and console output.
 */
#include "common.h"

#include <cstdio>
#include <system_error>

#include "side_reads.h"

namespace zv::export_queue {

Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = catalog::lock_open_catalog(state);
  // Only a poisoned lock gets the prefix; other errors pass through unchanged.
  if (!g && g.error() == kPoisonedLock) return fail("Lock error: " + g.error());
  return g;
}

Result<sql::Db> open_side_connection(const fs::path& db_path) {
  ZV_TRY(sql::Db db, sql::Db::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(catalog::kBusyTimeoutMs)));
  return db;
}

// Opens on first use and then reuses the connection. A failed open stores nothing, so the next
// call tries again.
Result<sql::Db*> SideConnection::get() {
  if (!db_) {
    ZV_TRY(sql::Db db, open_side_connection(db_path_));
    db_.emplace(std::move(db));
  }
  return &*db_;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Resuming behind the inserted text lets "a" become "aa" without looping.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // A status error also answers false.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace zv::export_queue
