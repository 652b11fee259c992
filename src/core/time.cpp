/*
 * Converts between instants on the system clock and their texts: RFC 3339, the SQLite datetime
 * form, a short duration form and local time through strftime. Formatting splits the instant into
 * UTC fields first and prints those. Parsing goes the other way through fixed character positions:
 * date_time() checks digits, separators and ranges, and from_fields() builds the instant only
 * after that has succeeded. Refused text gives an empty optional, not an exception.
 */
#include "zelvio/core/time.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

namespace zv {

using namespace std::chrono;

UtcFields utc_fields(SysTime t) {
  // floor rounds towards the past, where a plain cast would round towards zero. Half a second
  // before 1970 becomes second -1 plus 500000000 ns, so nanos is never negative and the clock
  // fields stay in range.
  auto secs = floor<seconds>(t);
  long nanos = long(duration_cast<nanoseconds>(t - secs).count());
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  return {int(ymd.year()),
          int(unsigned(ymd.month())),
          int(unsigned(ymd.day())),
          int(hms.hours().count()),
          int(hms.minutes().count()),
          int(hms.seconds().count()),
          nanos};
}

// Division cuts the digits that do not fit, so a fraction never rounds up into the next second.
// The zero padding carries the value: 5 ns must print as .000000005.
static std::string fraction(long nanos, SecondsFormat fmt) {
  switch (fmt) {
    case SecondsFormat::Secs:
      return "";
    case SecondsFormat::Millis:
      return fmt::format(".{:03}", nanos / 1000000);
    case SecondsFormat::Micros:
      return fmt::format(".{:06}", nanos / 1000);
    case SecondsFormat::Nanos:
      return fmt::format(".{:09}", nanos);
    // The tests run from coarse to fine, so the first that divides evenly gives the shortest
    // lossless width.
    case SecondsFormat::AutoSi:
      if (nanos == 0) return "";
      if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
      if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
      return fmt::format(".{:09}", nanos);
  }
  return "";
}

std::string format_rfc3339(SysTime t, SecondsFormat fmt, bool use_z) {
  auto f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second, fraction(f.nanos, fmt), use_z ? "Z" : "+00:00");
}

std::string now_rfc3339() { return format_rfc3339(wall_now()); }

// Needs fields already accepted by valid_fields(). Plain addition lets second 60 roll over:
// 23:59:60 becomes midnight of the next day.
static SysTime from_fields(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

static bool valid_fields(int y, int mo, int d, int h, int mi, int s) {
  // Second 60 is let through for leap seconds. The month is checked before it is cast to unsigned
  // below, and ok() then settles the day, including 29 February.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return false;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  return ymd.ok();
}

// Reads `n` digits at `p`; sscanf's %d would also take signs and blanks.
static bool digits(const std::string& t, std::size_t p, int n, int& out) {
  // This bound also covers the callers' next index: after a success, t[p + n] is at most the
  // string's terminator, which may be read.
  if (p + std::size_t(n) > t.size()) return false;
  out = 0;
  for (int k = 0; k < n; ++k) {
    char c = t[p + std::size_t(k)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS", one of `seps` between date and time.
static bool date_time(const std::string& t, const char* seps, int f[6]) {
  // The order of the && chain matters, as each separator is read only after the digits before it
  // were found. The test for '\0' is needed because strchr also finds the terminator of seps.
  return digits(t, 0, 4, f[0]) && t[4] == '-' && digits(t, 5, 2, f[1]) && t[7] == '-' &&
         digits(t, 8, 2, f[2]) && t[10] != '\0' && std::strchr(seps, t[10]) &&
         digits(t, 11, 2, f[3]) && t[13] == ':' && digits(t, 14, 2, f[4]) && t[16] == ':' &&
         digits(t, 17, 2, f[5]) && valid_fields(f[0], f[1], f[2], f[3], f[4], f[5]);
}

std::optional<SysTime> parse_rfc3339(const std::string& text) {
  int f[6];
  // The shortest accepted text is the 19 characters of date and time plus a one-letter zone.
  if (text.size() < 20 || !date_time(text, "Tt ", f)) return std::nullopt;
  std::size_t i = 19;
  long nanos = 0;
  if (text[i] == '.') {
    ++i;
    int count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are consumed but not added, which keeps nanos below one second.
      if (count < 9) nanos = nanos * 10 + (text[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: .5 reads as 5 with count 1, and eight
    // multiplications make it 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (i >= text.size()) return std::nullopt;
  int offset_min = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh, om;
    // The offset must be exactly the last six characters, so the size test comes first and keeps
    // text[i + 3] in range.
    if (text.size() - i != 6 || !digits(text, i + 1, 2, oh) || text[i + 3] != ':' ||
        !digits(text, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The fields are local to the offset, so UTC is the local time minus it: 02:35:09 at -05:30 has
  // offset_min -330 and gives 08:05:09.
  return from_fields(f[0], f[1], f[2], f[3], f[4], f[5]) + nanoseconds{nanos} - minutes{offset_min};
}

std::string format_sqlite_datetime(SysTime t) {
  auto f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

std::optional<SysTime> parse_sqlite_datetime(const std::string& text) {
  int f[6];
  if (text.size() != 19 || !date_time(text, " ", f)) return std::nullopt;
  return from_fields(f[0], f[1], f[2], f[3], f[4], f[5]);
}

// Integer part, then the fraction with trailing zeros removed, then the unit.
static std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits,
                                 const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // Padding to the unit's width comes before trimming. For 1500000 ns the remainder 500000 is
    // trimmed to 5, giving 1.5ms, while a remainder of 1 in seconds must keep its eight leading
    // zeros.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

std::string format_duration_debug(nanoseconds d) {
  // A negative duration is shown as 0ns.
  std::uint64_t ns = d.count() < 0 ? 0 : std::uint64_t(d.count());
  if (ns >= 1000000000ULL) return with_fraction(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
  if (ns >= 1000000ULL) return with_fraction(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
  if (ns >= 1000ULL) return with_fraction(ns / 1000ULL, ns % 1000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string format_local_now(const char* strftime_format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, and the buffer
  // is then unspecified. Building the string from n gives an empty text in that case.
  const std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &local);
  return std::string(buf, n);
}

}  // namespace zv
