#include "pixels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace zv::raw_decoder {
namespace {

TEST(RawSrgb8, EncodesTheTableWithTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    int byte;
  } cases[] = {{0.0f, 0},   {0.0031308f, 10}, {0.18f, 117}, {0.5f, 187}, {0.99f, 253},
               {1.0f, 254}, {1.5f, 254},      {inf, 254},   {-0.5f, 0},  {-inf, 0},
               {nan, 0},    {-0.0f, 0},       {1e-30f, 0}};
  const Srgb8Encoder& lut = srgb8_encoder();
  for (const auto& c : cases) {
    EXPECT_EQ(encode_srgb8_exact(c.v), c.byte) << c.v;
    EXPECT_EQ(lut(c.v), c.byte) << c.v;
  }
}

// The table must agree with the definition everywhere; where it could go wrong is next to a
// byte threshold, so every threshold's neighbourhood is swept, plus a stride over [0, 1].
TEST(RawSrgb8, TableMatchesTheDefinition) {
  const Srgb8Encoder& lut = srgb8_encoder();
  auto check = [&](std::uint32_t bits) {
    const float v = std::bit_cast<float>(bits);
    ASSERT_EQ(lut(v), encode_srgb8_exact(v)) << "bits " << bits << " value " << v;
  };
  for (int k = 1; k <= 254; ++k) {
    const std::uint32_t t = lut.threshold(k);
    ASSERT_EQ(encode_srgb8_exact(std::bit_cast<float>(t)), k);
    ASSERT_EQ(encode_srgb8_exact(std::bit_cast<float>(t - 1)), k - 1);
    for (std::uint32_t b = t - 2048; b <= t + 2048; ++b) check(b);
  }
  for (std::uint32_t b = 0; b <= 0x3F800000u; b += 4099) check(b);
}

TEST(RawHighlights, DesaturateAboveWhiteKeepingTheLargestChannel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in[3];
    float out[3];
  } cases[] = {
      {{2, 1, 0.5f}, {2, 1.1111111f, 0.6666667f}},  // t = 2/3
      {{4, 2, 1}, {4, 4, 4}},                       // fully grey at 4x white
      {{9, 3, 1}, {9, 9, 9}},
      {{1, 0.5f, 0.25f}, {1, 0.5f, 0.25f}},  // at white: untouched
      {{5, 0, 0}, {5, 5, 5}},                // nothing left after desaturation
      {{-1, nan, 0.5f}, {0, 0, 0.5f}},       // negatives and NaN become 0
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    float px[3] = {c.in[0], c.in[1], c.in[2]};
    compress_highlights(px);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], c.out[i], 1e-5f) << c.in[0] << " ch " << i;
  }
  // The three example pixels end as these bytes.
  const struct {
    float in[3];
    int bytes[3];
  } encoded[] = {{{2, 1, 0.5f}, {254, 254, 213}},
                 {{4, 2, 1}, {254, 254, 254}},
                 {{1, 0.5f, 0.25f}, {254, 187, 136}}};
  for (const auto& e : encoded) {
    float px[3] = {e.in[0], e.in[1], e.in[2]};
    compress_highlights(px);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(srgb8_encoder()(px[i]), e.bytes[i]);
  }
}

TEST(RawLevels, SpanNeverBelowOne) {
  EXPECT_EQ(level_span(65535.0f, 0.0f), 65535.0f);
  EXPECT_EQ(level_span(16383.0f, 512.0f), 15871.0f);
  EXPECT_EQ(level_span(100.0f, 100.0f), 1.0f);
  EXPECT_EQ(level_span(100.0f, 400.0f), 1.0f);
}

}  // namespace
}  // namespace zv::raw_decoder
