#include "zelvio/catalog/patients/text_folding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zelvio/core/utf8.h"

namespace zv::catalog::testing {
namespace {

// The receiver and the external patients trim with the core's strict reading where they once had
// their own copy of this ICU trim; both must agree on every text, broken UTF-8 included.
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
    ASSERT_EQ(trim_unicode_white_space(text, Utf8Reading::strict, StrayByte::not_space),
              trim_unicode(text))
        << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace zv::catalog::testing
