// SQLite's clock under the end-to-end tests' clock file: a copy of the default VFS, made the
// default, whose every method is the original's but the two that tell the time.
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>

#include "clock.h"
#include "zelvio/core/sqlite.h"

namespace zv::sql {

namespace {

// The Julian day of the Unix epoch, in milliseconds, as xCurrentTimeInt64 counts.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;

sqlite3_vfs g_original;
sqlite3_vfs g_clocked;

int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (auto t = zv::detail::test_clock_since_epoch()) {
    *out = kUnixEpochJulianMs + std::chrono::duration_cast<std::chrono::milliseconds>(*t).count();
    return SQLITE_OK;
  }
  if (g_original.iVersion >= 2 && g_original.xCurrentTimeInt64)
    return g_original.xCurrentTimeInt64(&g_original, out);
  double day = 0;
  const int rc = g_original.xCurrentTime(&g_original, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

int current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  const int rc = current_time_int64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

}  // namespace

void use_test_clock_if_asked() {
  static std::mutex m;
  static bool done = false;
  std::lock_guard g(m);
  if (done) return;
  if (const char* v = std::getenv("ZELVIO_TEST_CLOCK_FILE"); !v || !*v) return;
  sqlite3_vfs* original = sqlite3_vfs_find(nullptr);
  if (!original) return;
  done = true;
  // The original's methods are handed this copy, which carries its pAppData and sizes.
  g_original = *original;
  g_clocked = *original;
  g_clocked.zName = "zelvio-test-clock";
  g_clocked.pNext = nullptr;
  g_clocked.xCurrentTime = current_time;
  if (g_clocked.iVersion >= 2) g_clocked.xCurrentTimeInt64 = current_time_int64;
  sqlite3_vfs_register(&g_clocked, 1);
}

}  // namespace zv::sql
