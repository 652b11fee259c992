/*
 * Checks the time helpers by comparing exact texts and instants, mostly in tables of cases run
 * through one loop. Most cases are built on at(), which fixes one UTC second and varies only the
 * nanoseconds, so an expected text differs from its neighbours just in fraction and zone. The
 * formatters and parsers are first tested apart against literals, then RFC 3339 is tested as a
 * round trip. Only the round-trip test reads the real clock, so the other expectations do not
 * depend on when they run.
 */
#include "zelvio/core/time.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using zv::SecondsFormat;

namespace {

// 2025-03-14T08:05:09Z plus a fraction.
zv::SysTime at(long nanos) {
  return sys_days{year{2025} / 3 / 14} + hours{8} + minutes{5} + seconds{9} + nanoseconds{nanos};
}

TEST(Rfc3339, FormatsBothStylesAndEveryPrecision) {
  struct Case {
    long nanos;
    SecondsFormat fmt;
    bool use_z;
    const char* expected;
  };
  // AutoSi picks the shortest of zero, three, six or nine digits that loses nothing: 123400000 is
  // not a whole number of milliseconds, so it gets six digits, .123400. The fixed styles cut
  // instead of rounding, and they keep their width even when the fraction is zero.
  const Case cases[] = {
      {0, SecondsFormat::AutoSi, false, "2025-03-14T08:05:09+00:00"},
      {0, SecondsFormat::AutoSi, true, "2025-03-14T08:05:09Z"},
      {123000000, SecondsFormat::AutoSi, false, "2025-03-14T08:05:09.123+00:00"},
      {123400000, SecondsFormat::AutoSi, true, "2025-03-14T08:05:09.123400Z"},
      {123456789, SecondsFormat::AutoSi, true, "2025-03-14T08:05:09.123456789Z"},
      {1000, SecondsFormat::AutoSi, true, "2025-03-14T08:05:09.000001Z"},
      {123456789, SecondsFormat::Secs, true, "2025-03-14T08:05:09Z"},
      {123456789, SecondsFormat::Millis, true, "2025-03-14T08:05:09.123Z"},
      {123456789, SecondsFormat::Micros, false, "2025-03-14T08:05:09.123456+00:00"},
      {5, SecondsFormat::Nanos, true, "2025-03-14T08:05:09.000000005Z"},
      {0, SecondsFormat::Millis, true, "2025-03-14T08:05:09.000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::format_rfc3339(at(c.nanos), c.fmt, c.use_z), c.expected) << c.expected;
  // Before 1970 the fields still count forwards from the second.
  EXPECT_EQ(zv::format_rfc3339(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} +
                                   seconds{59} + milliseconds{500},
                               SecondsFormat::AutoSi, true),
            "1969-12-31T23:59:59.500Z");
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    zv::SysTime expected;
  };
  // The offset is subtracted to reach UTC, and may cross midnight: 00:05:09 on the 15th at +16:00
  // is 08:05:09 on the 14th.
  const Case cases[] = {
      {"2025-03-14T08:05:09Z", at(0)},
      {"2025-03-14T08:05:09+00:00", at(0)},
      {"2025-03-14t08:05:09z", at(0)},
      {"2025-03-14 08:05:09Z", at(0)},
      {"2025-03-14T10:05:09+02:00", at(0)},
      {"2025-03-14T02:35:09-05:30", at(0)},
      {"2025-03-15T00:05:09.5+16:00", at(500000000)},
      {"2025-03-14T08:05:09.1Z", at(100000000)},
      {"2025-03-14T08:05:09.123456789Z", at(123456789)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2025-03-14T08:05:09.1234567899Z", at(123456789)},
  };
  for (const auto& c : cases) {
    auto t = zv::parse_rfc3339(c.text);
    // ASSERT leaves the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.expected) << c.text;
  }
  // Each text breaks one rule: no zone, a point without digits, an offset without its colon, a
  // field out of range, a day missing from the calendar, trailing or leading characters, or a sign
  // or blank where a digit belongs.
  const char* refused[] = {
      "2025-03-14T08:05:09",       "2025-03-14T08:05:09.Z",
      "2025-03-14T08:05:09+0200",  "2025-13-14T08:05:09Z",
      "2025-02-29T08:05:09Z",      "2025-03-14T24:05:09Z",
      "2025-03-14T08:05:09Zx",     "2025-03-14X08:05:09Z",
      "2025-03-14T08:05:09+24:00", "+025-03-14T08:05:09Z",
      " 2025-03-14T08:05:09Z",     "2025-03-14T08:05:09+-5:30",
      "2025-03-14T08: 5:09Z",      "",
  };
  for (const char* text : refused) EXPECT_FALSE(zv::parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, FormatThenParseRoundTrips) {
  // The values reach every AutoSi width: 0 has no fraction, 120000000 takes three digits, 1000
  // takes six, and 1, 999 and 999999999 take nine.
  for (long nanos : {0L, 1L, 999L, 1000L, 120000000L, 999999999L}) {
    for (bool z : {false, true}) {
      const auto t = at(nanos);
      const auto text = zv::format_rfc3339(t, SecondsFormat::AutoSi, z);
      EXPECT_EQ(zv::parse_rfc3339(text), t) << text;
    }
  }
  const auto now = system_clock::now();
  EXPECT_EQ(zv::parse_rfc3339(zv::format_rfc3339(now, SecondsFormat::Nanos)), now);
  const auto text = zv::now_rfc3339();
  // The default style writes the numeric zone, not Z, so the last six characters are fixed
  // whatever the clock says.
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  EXPECT_TRUE(zv::parse_rfc3339(text).has_value()) << text;
}

TEST(SqliteDatetime, FormatsAndParses) {
  // The fraction is dropped, so even 999999999 ns does not carry into second 10.
  EXPECT_EQ(zv::format_sqlite_datetime(at(999999999)), "2025-03-14 08:05:09");
  EXPECT_EQ(zv::parse_sqlite_datetime("2025-03-14 08:05:09"), at(0));
  EXPECT_EQ(zv::parse_sqlite_datetime("2024-02-29 23:59:59"),
            sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59});
  // Three of these have the required 19 characters and a real date, so they test the separator and
  // the digit checks rather than the length.
  for (const char* text : {"2025-03-14T08:05:09", "2025-03-14 08:05:09.000", "2025-03-14 08:05",
                           "2023-02-29 00:00:00", "2025-03-14 8:05:09 ", "2025-03-14 -8:05:09"})
    EXPECT_FALSE(zv::parse_sqlite_datetime(text).has_value()) << text;
}

TEST(DurationDebug, Texts) {
  struct Case {
    nanoseconds d;
    const char* expected;
  };
  // The unit is the largest one that leaves a whole part of at least 1, and seconds are the top
  // unit, so an hour is 3600s.
  const Case cases[] = {
      {milliseconds{1500}, "1.5s"},
      {seconds{2}, "2s"},
      {nanoseconds{1000000001}, "1.000000001s"},
      {milliseconds{250}, "250ms"},
      {microseconds{1500}, "1.5ms"},
      {microseconds{1}, "1µs"},
      {nanoseconds{12345}, "12.345µs"},
      {nanoseconds{7}, "7ns"},
      {nanoseconds{0}, "0ns"},
      {hours{1}, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::format_duration_debug(c.d), c.expected);
}

}  // namespace
