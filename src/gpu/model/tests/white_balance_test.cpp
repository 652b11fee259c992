/*
 * Exercises the conversion from a kelvin, tint and as-shot triple to channel gains, and the way
 * back from a colour to the kelvin and tint that neutralise it. The kelvin table comes first,
 * since the later results rest on it. Parsing, packing, the old sliders and the neutral pick
 * follow, with expected numbers that can be worked out from the table rows. The last test closes
 * the loop by recovering a known temperature from the colour it balances.
 */
#include "zelvio/gpu/model/white_balance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace zv::gpu {
namespace {

// The default tolerance suits values on table rows, which still pass through a logarithm and an
// exponential and so need not match bit for bit.
void expect_rgb(const Rgb& got, double r, double g, double b, double tol = 1e-9) {
  EXPECT_NEAR(got.r, r, tol);
  EXPECT_NEAR(got.g, g, tol);
  EXPECT_NEAR(got.b, b, tol);
}

TEST(WhiteBalance, KelvinTable) {
  expect_rgb(kelvin_to_channel_gains(5000), 1, 1, 1);
  expect_rgb(kelvin_to_channel_gains(800), 1.0, 1.297, 2.931);
  // Temperatures outside the table take its nearest end row; NaN is treated as the warmest-gain
  // end, 14000.
  expect_rgb(kelvin_to_channel_gains(300), 1.0, 1.297, 2.931);
  expect_rgb(kelvin_to_channel_gains(14000), 3.009, 1.305, 1.0);
  expect_rgb(kelvin_to_channel_gains(20000), 3.009, 1.305, 1.0);
  expect_rgb(kelvin_to_channel_gains(std::nan("")), 3.009, 1.305, 1.0);
  expect_rgb(kelvin_to_channel_gains(6250), 1.32070, 1.01549, 1.0, 5e-6);
  // Geometric between rows: halfway from 1.0 to 2.32 is their geometric mean.
  EXPECT_NEAR(kelvin_to_channel_gains(900).b, std::sqrt(2.931 * 2.32), 1e-12);
}

TEST(WhiteBalance, ParsingAndPacking) {
  const struct {
    const char* wb;
    float enabled;
    double r, g, b;
  } cases[] = {
      {"[6500, 0, 5000]", 1, 1.401, 1.019, 1.0},
      {"[5000, 10, 5000]", 1, 1.12, 1.0, 1.12},
      {"[5000, -10, 5000]", 1, 1.0, 1.12486, 1.0},
      {"[3000, 0, 6000]", 1, 1.0, 1.25730, 1.59111},
      {"[5000, 0, 5000]", 1, 1, 1, 1},
      {"[5000, 0]", 0, 1, 1, 1},
      {"[900, 0, null]", 0, 1, 1, 1},
      {"[900, 0, \"5000\"]", 0, 1, 1, 1},
      {"{\"k\": 5000}", 0, 1, 1, 1},
      {"null", 0, 1, 1, 1},
  };
  // Gains are scaled so that the smallest is 1. Tint -10 gives red and blue a factor of 0.889, so
  // green becomes 1 / 0.889 = 1.12486. For 3000 K against 6000 K, red is 1 / 1.245, and dividing
  // blue's 1.278 by it gives 1.59111.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wb);
    const auto p = pack_white_balance(json::parse(c.wb));
    EXPECT_EQ(p.wb_enabled, c.enabled);
    EXPECT_NEAR(p.wb_matrix.at(0, 0), c.r, 5e-6);
    EXPECT_NEAR(p.wb_matrix.at(1, 1), c.g, 5e-6);
    EXPECT_NEAR(p.wb_matrix.at(2, 2), c.b, 5e-6);
    // A column is checked over four rows, so the entry after the three channels must be zero too.
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 4; ++row)
        if (col != row) {
          EXPECT_EQ(p.wb_matrix.at(col, row), 0.0f);
        }
  }
  // A neutral triple has no gains to report, although packing it above still sets the enabled flag
  // with a unit diagonal.
  EXPECT_FALSE(white_balance_gains(json::parse("[5000, 0, 5000]")));
  EXPECT_FALSE(white_balance_gains(json::parse("[5000, 0]")));
  EXPECT_TRUE(white_balance_gains(json::parse("[6500, 0, 5000, \"extra\"]")));
  // Kelvin and tint are clamped to their limits, but an as-shot value out of range is replaced by
  // 5000, not moved to 50000.
  const auto wb = parse_white_balance(json::parse("[20000, 80, 60000]"));
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->kelvin, 14000);
  EXPECT_EQ(wb->tint, 50);
  EXPECT_EQ(wb->shot_kelvin, 5000);
}

// The as-shot temperature is kept from 1000 K to 50000 K, both included, by every reader; just
// outside, 5000 K stands in.
TEST(WhiteBalance, AsShotKelvinKeptWithinItsBoundsInclusive) {
  const std::pair<double, double> cases[] = {{999.9, 5000},      {1000, 1000},   {1000.1, 1000.1},
                                             {49999.9, 49999.9}, {50000, 50000}, {50000.1, 5000},
                                             {0, 5000},          {-6000, 5000},  {1e300, 5000}};
  for (const auto& [shot, kept] : cases) {
    SCOPED_TRACE(shot);
    const auto wb = parse_white_balance(json::array({5000, 0, shot}));
    ASSERT_TRUE(wb);
    EXPECT_EQ(wb->shot_kelvin, kept);
    EXPECT_EQ(wb_from_legacy(0, 0, shot).shot_kelvin, kept);
    const auto pick = pick_neutral_wb(128, 128, 128, std::nullopt, 0.0, 0.0, shot);
    ASSERT_TRUE(pick) << pick.error();
    EXPECT_EQ(pick->shot_kelvin, kept);
  }
}

TEST(WhiteBalance, FromLegacySliders) {
  const struct {
    double temperature, tint;
    std::optional<double> shot;
    double kelvin, out_tint, out_shot;
  } cases[] = {
      {0, 0, 5000, 5000, 0, 5000},         {50, 0, 5000, 10900, -36, 5000},
      {-50, 0, 5000, 1000, -18, 5000},     {0, 50, 5000, 5000, 24, 5000},
      {100, 0, 5000, 14000, -50, 5000},    {0, 0, 20000, 14000, 0, 20000},
      {0, 0, std::nullopt, 5000, 0, 5000}, {0, 0, 500, 5000, 0, 5000},
  };
  // Results are rounded to 50 K and to whole tints. With an as-shot value of 20000 the kelvin
  // stops at 14000, the end of the table, while the as-shot value itself is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature + c.tint * 1000);
    const auto r = wb_from_legacy(c.temperature, c.tint, c.shot);
    EXPECT_EQ(r.kelvin, c.kelvin);
    EXPECT_EQ(r.tint, c.out_tint);
    EXPECT_EQ(r.shot_kelvin, c.out_shot);
  }
  // The exact text pins the key order, the decimal form of the numbers and a tint of 0.0 instead
  // of -0.0.
  EXPECT_EQ(wb_from_legacy(0, 0, 5000).to_json().dump(),
            R"({"kelvin":5000.0,"tint":0.0,"shotKelvin":5000.0})");
}

TEST(WhiteBalance, NeutralPick) {
  const auto wb = json::parse("[5000, 0, 5000]");
  auto r = pick_neutral_wb(128, 128, 128, wb, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kelvin, 5000);
  EXPECT_EQ(r->tint, 0);
  EXPECT_EQ(r->shot_kelvin, 5000);
  r = pick_neutral_wb(200, 180, 150, wb, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kelvin, 1300);
  EXPECT_EQ(r->tint, -10);
  // A channel at 0 cannot be balanced by any gain, so the pick reports an error.
  r = pick_neutral_wb(0, 128, 128, wb, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couleur inexploitable pour la balance des blancs");
  // Without a kelvin white balance the legacy sliders and the as-shot kelvin stand in.
  r = pick_neutral_wb(128, 128, 128, std::nullopt, 0.0, 0.0, 6000.0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kelvin, 6000);
  EXPECT_EQ(r->shot_kelvin, 6000);
}

TEST(WhiteBalance, BisectionFindsTheBalancingTemperature) {
  for (double k0 : {1234.5, 4999.0, 6123.4, 11111.1}) {
    const Rgb g = kelvin_to_channel_gains(k0);
    const Rgb s = kelvin_to_channel_gains(5000);
    // A colour that K0 makes exactly neutral.
    const auto kt = gains_to_kelvin_tint({s.r / g.r, s.g / g.g, s.b / g.b}, 5000);
    ASSERT_TRUE(kt);
    // Fifty halvings of the 13200 K range and a final midpoint leave an error of at most 13200 /
    // 2^51; the 1e-9 covers floating-point rounding.
    EXPECT_NEAR(kt->kelvin, k0, 13200 / std::pow(2.0, 51) + 1e-9);
    EXPECT_NEAR(kt->tint, 0, 1e-9);
  }
  EXPECT_FALSE(gains_to_kelvin_tint({1, 0, 1}, 5000));
  EXPECT_FALSE(gains_to_kelvin_tint({1, std::nan(""), 1}, 5000));
}

}  // namespace
}  // namespace zv::gpu
