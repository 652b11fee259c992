#include "zelvio/catalog/patients/text_folding.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

#include "zelvio/core/utf8.h"

namespace zv::catalog::testing {
namespace {

// ICU's reading of White_Space at the ends: the reference the catalogue's trim (the core's strict
// one) is held against.
std::string_view icu_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = int32_t(text.size());
  const auto space = [](UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); };
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (!space(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!space(c)) break;
    end = prev;
  }
  return text.substr(std::size_t(begin), std::size_t(end - begin));
}

// The catalogue, the receiver and the external patients trim with the core's strict reading where
// they once had their own copies of this ICU trim; both must agree on every text, broken UTF-8
// included.
TEST(TrimUnicode, StrictCoreTrimAgreesWithIcu) {
  static constexpr unsigned char kPieces[][4] = {
      {' '},
      {'\t'},
      {'a'},
      {0xC2, 0xA0},
      {0xC2, 0x85},
      {0xE3, 0x80, 0x80},
      {0xE2, 0x80, 0xAF},
      {0xE2},
      {0x80},
      {0x85},
      {0xA0},
      {0xC0, 0xA0},
      {0xED, 0xA0, 0x80},
      {0xF4, 0x90, 0x80},
      {0xF0},
      {0xFF},
      {0xC3},
      {0xE1, 0x9A},
      {0x0B},
      {0xE9},
  };
  std::mt19937 rng(54);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1), count(0, 7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t k = count(rng); k > 0; --k)
      for (unsigned char b : kPieces[piece(rng)])
        if (b) text += char(b);
    ASSERT_EQ(trim_unicode(text), icu_trim(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace zv::catalog::testing
