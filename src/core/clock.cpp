// The program's wall clock, which the end-to-end tests' clock file sets when one is named.
#include "clock.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "zelvio/core/time.h"

namespace zv {

namespace detail {

namespace {

// "1767000000.25": digits, an optional fraction (nanoseconds kept), blanks around. Parsed by
// hand so that the locale's decimal separator plays no part.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The time is kept in 64-bit nanoseconds: past 2262-04-11T23:47:16.854775807Z it would wrap.
  constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMaxSecs = kMaxNanos / 1000000000;
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  std::size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    secs = secs * 10 + (text[i] - '0');
    if (secs > kMaxSecs) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    std::int64_t scale = 100000000;
    for (++i; i < text.size(); ++i, scale /= 10) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      nanos += (text[i] - '0') * scale;
    }
  }
  if (secs == kMaxSecs && nanos > kMaxNanos % 1000000000) return std::nullopt;
  return std::chrono::nanoseconds(secs * 1000000000 + nanos);
}

}  // namespace

std::optional<std::chrono::nanoseconds> test_clock_since_epoch() {
  const char* name = std::getenv("ZELVIO_TEST_CLOCK_FILE");
  if (!name || !*name) return std::nullopt;
  // Read whole at every call: a test moves the clock between two calls a few microseconds apart,
  // faster than a file's modification time tells apart.
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return std::nullopt;
  char buf[64];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n == sizeof buf) return std::nullopt;
  return parse_seconds(std::string_view(buf, n));
}

}  // namespace detail

SysTime wall_now() {
  if (auto t = detail::test_clock_since_epoch())
    return SysTime(std::chrono::duration_cast<SysTime::duration>(*t));
  return std::chrono::system_clock::now();
}

}  // namespace zv
