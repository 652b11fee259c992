#include "zelvio/core/time.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace zv {

using namespace std::chrono;

UtcFields utc_fields(SysTime t) {
  auto secs = floor<seconds>(t);
  long nanos = long(duration_cast<nanoseconds>(t - secs).count());
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
          nanos};
}

static std::string fraction(long nanos, SecondsFormat fmt) {
  switch (fmt) {
    case SecondsFormat::Secs: return "";
    case SecondsFormat::Millis: return fmt::format(".{:03}", nanos / 1000000);
    case SecondsFormat::Micros: return fmt::format(".{:06}", nanos / 1000);
    case SecondsFormat::Nanos: return fmt::format(".{:09}", nanos);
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

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

static SysTime from_fields(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

static bool valid_fields(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return false;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  return ymd.ok();
}

std::optional<SysTime> parse_rfc3339(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  if (text.size() < 20) return std::nullopt;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) !=
          6 || n != 19)
    return std::nullopt;
  if (!valid_fields(y, mo, d, h, mi, s)) return std::nullopt;
  std::size_t i = 19;
  long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  if (i >= text.size()) return std::nullopt;
  int offset_min = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh, om;
    if (text.size() - i != 6 || std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 ||
        text[i + 3] != ':' || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return from_fields(y, mo, d, h, mi, s) + nanoseconds{nanos} - minutes{offset_min};
}

std::string format_sqlite_datetime(SysTime t) {
  auto f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

std::optional<SysTime> parse_sqlite_datetime(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19 || text.size() != 19 || !valid_fields(y, mo, d, h, mi, s))
    return std::nullopt;
  return from_fields(y, mo, d, h, mi, s);
}

// Integer part, then the fraction with trailing zeros removed, then the unit.
static std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits,
                                 const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

std::string format_duration_debug(nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : std::uint64_t(d.count());
  if (ns >= 1000000000ULL) return with_fraction(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
  if (ns >= 1000000ULL) return with_fraction(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
  if (ns >= 1000ULL) return with_fraction(ns / 1000ULL, ns % 1000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace zv
