// Times as the system writes them: RFC 3339 in UTC, SQLite datetime texts, and the
// debug form of durations that some log lines carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zv {

using SysTime = std::chrono::system_clock::time_point;

enum class SecondsFormat { Secs, Millis, Micros, Nanos, AutoSi };

// "2025-03-14T08:05:09.123+00:00" (use_z false) or "2025-03-14T08:05:09.123Z" (use_z true).
// AutoSi writes 0, 3, 6 or 9 fraction digits, the fewest that keep the instant exact.
std::string format_rfc3339(SysTime t, SecondsFormat fmt = SecondsFormat::AutoSi,
                           bool use_z = false);
// The wall clock of everything the program stamps: the time written in the file that
// ZELVIO_TEST_CLOCK_FILE names (decimal seconds since the Unix epoch, read anew at each call), so
// that end-to-end tests move one clock for several programs instead of sleeping; the system clock
// when the variable is unset or the file does not hold such a number.
SysTime wall_now();
// Now (wall_now), in the record style used for files outside the catalogue ("...+00:00",
// nanoseconds kept).
std::string now_rfc3339();
// Accepts both "Z" and numeric offsets and any number of fraction digits.
std::optional<SysTime> parse_rfc3339(const std::string& text);

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime('now').
std::string format_sqlite_datetime(SysTime t);
std::optional<SysTime> parse_sqlite_datetime(const std::string& text);

// The local time of wall_now through strftime (at most 63 bytes), as dates are shown to the user.
std::string format_local_now(const char* strftime_format);

// "1.5s", "250ms", "12.345µs", "7ns": the debug form of a duration.
std::string format_duration_debug(std::chrono::nanoseconds d);

// Broken-down UTC fields, for file names and log lines.
struct UtcFields {
  int year, month, day, hour, minute, second;
  long nanos;
};
UtcFields utc_fields(SysTime t);

}  // namespace zv
