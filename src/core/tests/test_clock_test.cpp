/*
 * Checks that a time written to the file named by ZELVIO_TEST_CLOCK_FILE is what both the
 * program's clock functions and SQL's own notion of now report. One connection stays open while
 * the file and the variable change, so a value remembered from an earlier case would show up as a
 * mismatch. Unusable content or an unset variable must bring both back to the real clock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

void write_clock(const fs::path& file, const char* text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before anyone reads it.
  std::ofstream(file, std::ios::trunc) << text;
}

// The program's clock and SQLite's, on a real catalogue-like file, read through one connection
// kept open while the clock file changes.
TEST(TestClock, WallNowAndSqliteFollowTheFileAndFallBackToTheRealClock) {
  const fs::path dir = fs::temp_directory_path() / ("zv-clock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path clock = dir / "clock";
  write_clock(clock, "1767000000.25\n");
  ASSERT_EQ(::setenv("ZELVIO_TEST_CLOCK_FILE", clock.c_str(), 1), 0);
  auto db = zv::sql::Db::open((dir / "c.db").string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (at TEXT DEFAULT CURRENT_TIMESTAMP, x INTEGER)"));
  auto sqlite_now = [&] {
    return db->query_value<std::string>("SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')").value();
  };
  // The row is replaced on each call because a column default is evaluated at insertion; the table
  // then holds just the one fresh timestamp.
  auto stamped = [&] {
    EXPECT_TRUE(db->exec("DELETE FROM t; INSERT INTO t (x) VALUES (1)"));
    return db->query_value<std::string>("SELECT at FROM t").value();
  };

  struct Case {
    const char* file;  // nullptr: the variable unset
    // A null here marks a case that expects the real clock.
    const char* sqlite;
    const char* rfc3339;
  };
  // The limit is 2^63 - 1 nanoseconds, so one nanosecond more must be rejected rather than wrap.
  // SQLite shows only milliseconds, cut and not rounded: .854775807 becomes .854. The unset case
  // comes last, leaving the variable cleared.
  const Case cases[] = {
      {"1767000000.25\n", "2025-12-29 09:20:00.250", "2025-12-29T09:20:00.250+00:00"},
      {" 1767000123", "2025-12-29 09:22:03.000", "2025-12-29T09:22:03+00:00"},
      {"1767000123.000000007", "2025-12-29 09:22:03.000", "2025-12-29T09:22:03.000000007+00:00"},
      // The last instant 64-bit nanoseconds hold.
      {"9223372036.854775807", "2262-04-11 23:47:16.854", "2262-04-11T23:47:16.854775807+00:00"},
      // Not a number, past that instant, or no file: the real clock.
      {"1767000123,5", nullptr, nullptr},
      {"9223372036.854775808", nullptr, nullptr},
      {"9223372037", nullptr, nullptr},
      {"18446744073709551616", nullptr, nullptr},
      {"", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(unset)");
    if (c.file) {
      write_clock(clock, c.file);
      ASSERT_EQ(::setenv("ZELVIO_TEST_CLOCK_FILE", clock.c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("ZELVIO_TEST_CLOCK_FILE"), 0);
    }
    if (c.sqlite) {
      EXPECT_EQ(sqlite_now(), c.sqlite);
      // CURRENT_TIMESTAMP has whole seconds, so only the first 19 characters, up to the seconds,
      // are compared.
      EXPECT_EQ(stamped(), std::string(c.sqlite).substr(0, 19));
      EXPECT_EQ(zv::now_rfc3339(), c.rfc3339);
      continue;
    }
    const auto real = system_clock::now();
    // Real time moves on between the two readings, so the checks allow a gap of under five seconds
    // instead of equality.
    EXPECT_LT(abs(zv::wall_now() - real), seconds(5));
    auto sql_time = zv::parse_sqlite_datetime(stamped());
    ASSERT_TRUE(sql_time);
    EXPECT_LT(abs(*sql_time - real), seconds(5));
    EXPECT_LT(abs(*zv::parse_rfc3339(zv::now_rfc3339()) - real), seconds(5));
  }
  fs::remove_all(dir);
}

}  // namespace
