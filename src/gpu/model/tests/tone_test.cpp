// Tone tables and LUTs, tone curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zelvio/gpu/model/tone_curves.h"
#include "zelvio/gpu/model/tone_luts.h"

namespace zv::gpu {
namespace {

// The lookup compares float keys exactly, so a key must be written as the same number the table
// holds. On a miss the test is marked failed and the family's first table is returned, which keeps
// the reference valid while the caller finishes. `count` has to match the length of `family`.
const ToneTable& table(const ToneTable* family, int count, float key) {
  for (int i = 0; i < count; ++i)
    if (family[i].key == key) return family[i];
  ADD_FAILURE() << "no table " << key;
  return family[0];
}

// The values the measurements fix, at the inputs 32, 64, 128, 192 and 255 (knots 8 ... 64).
TEST(ToneTables, HoldTheMeasuredValues) {
  const struct {
    const ToneTable* family;
    int count;
    float key;
    float v[5];
  } rows[] = {
      {kExposureToneTables, 17, -4, {0.0271f, 0.0542f, 0.1072f, 0.1610f, 0.2142f}},
      {kExposureToneTables, 17, -2, {0.0584f, 0.1162f, 0.2321f, 0.3485f, 0.4627f}},
      {kExposureToneTables, 17, -1, {0.0854f, 0.1706f, 0.3418f, 0.5124f, 0.6804f}},
      {kExposureToneTables, 17, -0.5f, {0.1035f, 0.2071f, 0.4142f, 0.6211f, 0.8250f}},
      {kExposureToneTables, 17, 0, {0.1255f, 0.2510f, 0.5020f, 0.7529f, 1.0f}},
      {kExposureToneTables, 17, 0.5f, {0.1522f, 0.3044f, 0.6091f, 0.8620f, 1.0f}},
      {kExposureToneTables, 17, 1, {0.1843f, 0.3685f, 0.7326f, 0.9211f, 1.0f}},
      {kExposureToneTables, 17, 2, {0.2709f, 0.5422f, 0.8886f, 0.9702f, 1.0f}},
      {kExposureToneTables, 17, 4, {0.5859f, 0.8945f, 0.9769f, 0.9935f, 1.0f}},
      {kContrastToneTables, 11, -50, {0.1526f, 0.2775f, 0.4463f, 0.6995f, 1.0f}},
      {kContrastToneTables, 11, 50, {0.0451f, 0.1717f, 0.6691f, 0.9134f, 1.0f}},
      {kBrightnessToneTables, 11, -50, {0.0397f, 0.0878f, 0.2244f, 0.4667f, 1.0f}},
      {kBrightnessToneTables, 11, 50, {0.3333f, 0.5389f, 0.7784f, 0.9137f, 1.0f}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const ToneTable& t = table(r.family, r.count, r.key);
    // Knot k stands at input 4k, except that the last one stands at 255: input 192 is index 48,
    // and 255 is index 64.
    const int knots[] = {8, 16, 32, 48, 64};
    // The comparison is exact, so tables regenerated with more digits than these four decimals
    // would fail here.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.values[knots[i]], r.v[i]) << knots[i];
  }
  // The keys run in steps of 0.5 from -4 at index 0 to 0 at index 8. Below key 0 even full input
  // stays under 1 (key -2, index 4, ends at 0.4627); from key 0 upwards the end value is 1.
  const float ends[] = {0.2142f, 0.2596f, 0.3153f, 0.3819f, 0.4627f, 0.5611f, 0.6804f, 0.8250f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kExposureToneTables[i].values[64], ends[i]);
  for (int i = 8; i < 17; ++i) EXPECT_EQ(kExposureToneTables[i].values[64], 1.0f);
  EXPECT_EQ(table(kExposureToneTables, 17, 0).values[1], 0.0157f);
  // The middle table of each family has key 0 and must be the identity, because a slider at 0
  // samples it.
  for (const ToneTable* t :
       {&kExposureToneTables[8], &kContrastToneTables[5], &kBrightnessToneTables[5]}) {
    EXPECT_EQ(t->key, 0.0f);
    for (int k = 0; k < 65; ++k) {
      const float knot = k == 64 ? 255.0f : 4.0f * k;
      // The tolerance is half a unit of the fourth decimal, the rounding of the tables: 4/255 is
      // 0.015686, stored as 0.0157.
      EXPECT_NEAR(t->values[k], knot / 255, 0.00005f);
    }
  }
}

TEST(ToneTables, CurvesRiseAndKeepTheirOrder) {
  // Flat stretches pass, which the clipped ends at 1.0 need; a single drop, or a first knot other
  // than exactly 0, fails.
  auto rising = [](const ToneTable& t) {
    for (int k = 1; k < 65; ++k)
      if (t.values[k] < t.values[k - 1]) return false;
    return t.values[0] == 0.0f;
  };
  for (const auto& t : kExposureToneTables) EXPECT_TRUE(rising(t)) << t.key;
  for (const auto& t : kContrastToneTables) EXPECT_TRUE(rising(t)) << t.key;
  for (const auto& t : kBrightnessToneTables) EXPECT_TRUE(rising(t)) << t.key;
  // Neighbouring exposure tables must not cross at a knot, so blending between them cannot darken
  // a knot as exposure goes up.
  for (int i = 1; i < 17; ++i)
    for (int k = 0; k < 65; ++k)
      EXPECT_GE(kExposureToneTables[i].values[k], kExposureToneTables[i - 1].values[k]);
  for (int i = 1; i < 11; ++i)
    for (int k = 0; k < 65; ++k) {
      EXPECT_GE(kBrightnessToneTables[i].values[k], kBrightnessToneTables[i - 1].values[k]);
      // Contrast tables cross near the middle, so their order is checked just up to knot 16 (input
      // 64). There key 50 holds 0.1717 against 0.2775 for key -50, while at knot 32 it holds
      // 0.6691 against 0.4463.
      if (k <= 16) {
        EXPECT_LE(kContrastToneTables[i].values[k], kContrastToneTables[i - 1].values[k]);
      }
    }
  // Mean slope between the inputs 96 and 160 (knots 24 and 40).
  auto mid_slope = [](const ToneTable& t) { return (t.values[40] - t.values[24]) / (64 / 255.0f); };
  EXPECT_NEAR(mid_slope(kContrastToneTables[0]), 0.83f, 0.005f);
  EXPECT_NEAR(mid_slope(kContrastToneTables[5]), 1.0f, 0.005f);
  EXPECT_NEAR(mid_slope(kContrastToneTables[10]), 1.52f, 0.005f);
}

// The 64-sample resampling of one table, computed independently.
std::array<float, 64> resampled(const ToneTable& t) {
  std::array<float, 64> out;
  for (int i = 0; i < 64; ++i) {
    // Sample 21 falls at x = 85, a quarter of the way from knot 21 (84) to knot 22 (88). Sample 63
    // falls at 255, the end of the last segment, which is 3 wide instead of 4.
    const double x = i / 63.0 * 255.0;
    const int k = std::min(int(x / 4), 63);
    const double b = k == 63 ? 255 : 4.0 * (k + 1);
    const double s = (x - 4.0 * k) / (b - 4.0 * k);
    out[i] = float(t.values[k] + s * (t.values[k + 1] - t.values[k]));
  }
  return out;
}

TEST(ToneLuts, UnreadableValuesTurnTheBlockOff) {
  // The inputs fail for different reasons: no array at the top, fewer than four entries, or a
  // string or null among the four.
  for (const char* v :
       {"null", "5", R"({"a": 1})", "[1, 2, 3]", R"([1, "2", 3, 4])", "[1, null, 3, 4]"}) {
    const ToneParams p = build_tone_luts(json::parse(v));
    const ToneParams zero;
    // Comparing the bytes with a default block also catches a block that was filled in part before
    // the input was rejected.
    EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0) << v;
    EXPECT_FALSE(tone_values_active(json::parse(v)));
  }
}

TEST(ToneLuts, ValuesAreClampedBlendedAndResampled) {
  // Clamping turns these into 4, 50, -50 and 100. The fifth entry is not read, so its type does
  // not matter.
  ToneParams p = build_tone_luts(json::parse("[10, 80, -80, 300, \"ignored\"]"));
  EXPECT_EQ(p.mode, 1.0f);
  // For saturation 100 the quadratic gives -0.38 + 1.13 + 1 = 1.75.
  EXPECT_FLOAT_EQ(p.saturation, 1.75f);
  const auto e4 = resampled(kExposureToneTables[16]);
  const auto c50 = resampled(kContrastToneTables[10]);
  const auto bm50 = resampled(kBrightnessToneTables[0]);
  // The three LUTs lie end to end in one array: exposure from 0, contrast from 64, brightness from
  // 128.
  for (int i = 0; i < 64; ++i) {
    EXPECT_NEAR(p.luts[i], e4[i], 1e-6f);
    EXPECT_NEAR(p.luts[64 + i], c50[i], 1e-6f);
    EXPECT_NEAR(p.luts[128 + i], bm50[i], 1e-6f);
  }
  EXPECT_EQ(p.luts[0], 0.0f);
  EXPECT_EQ(p.luts[63], 1.0f);  // sample 63 is the value at 255

  // Four zeros are readable, so the mode is on, yet the three stage flags stay off and the values
  // count as inactive.
  p = build_tone_luts(json::parse("[0, 0, 0, 0]"));
  EXPECT_EQ(p.mode, 1.0f);
  EXPECT_EQ(p.exposure_on + p.contrast_on + p.brightness_on, 0.0f);
  EXPECT_EQ(p.saturation, 1.0f);
  EXPECT_FALSE(tone_values_active(json::parse("[0, 0, 0, 0]")));
  EXPECT_TRUE(tone_values_active(json::parse("[0, 0, 0.5, 0]")));

  // Exposure 0.25 lies halfway between keys 0 and 0.5; contrast 45 between 40 and 50.
  p = build_tone_luts(json::parse("[0.25, 45, 0, -50]"));
  const auto e0 = resampled(kExposureToneTables[8]), e05 = resampled(kExposureToneTables[9]);
  const auto c40 = resampled(kContrastToneTables[9]);
  for (int i = 0; i < 64; ++i) {
    // Resampling is linear, so the mean of two resampled tables equals the resampled mean of their
    // knots, which is how the builder gets there.
    EXPECT_NEAR(p.luts[i], (e0[i] + e05[i]) / 2, 1e-6f);
    EXPECT_NEAR(p.luts[64 + i], (c40[i] + c50[i]) / 2, 1e-6f);
    // The looser tolerance makes room for the four-decimal rounding of the identity table.
    EXPECT_NEAR(p.luts[128 + i], i / 63.0f, 0.0001f);  // brightness 0: the identity
  }
  EXPECT_EQ(p.exposure_on, 1.0f);
  EXPECT_EQ(p.brightness_on, 0.0f);
  // Below zero the factor is linear, 1 - 50/100 = 0.5, reaching 0 at -100. Above zero it is
  // quadratic: 50 gives -0.095 + 0.565 + 1 = 1.47.
  EXPECT_FLOAT_EQ(p.saturation, 0.5f);
  EXPECT_FLOAT_EQ(build_tone_luts(json::parse("[0, 0, 0, 50]")).saturation, 1.47f);
  EXPECT_EQ(build_tone_luts(json::parse("[0, 0, 0, -100]")).saturation, 0.0f);

  const auto m4 = resampled(kExposureToneTables[0]);
  // The lowest key has no table beneath it; the search stays on the first pair with a blend of 0.
  p = build_tone_luts(json::parse("[-4, 0, 0, 0]"));
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(p.luts[i], m4[i], 1e-6f);
}

// Repeating one curve five times makes the expected mode depend on that curve alone.
json curves_of(const char* one_curve) {
  json c = json::array();
  for (int i = 0; i < 5; ++i) c.push_back(json::parse(one_curve));
  return c;
}

// Five tables of 256 entries follow one another, so entry 200 of table 4 is element 1224.
float entry(const AllAdjustments& b, int table, int t) { return b.curves.values[256 * table + t]; }

TEST(ToneCurves, ModeFollowsWhatTheValueHolds) {
  const struct {
    json value;
    float mode;
  } cases[] = {
      {json(), 0.0f},
      {json(3), 0.0f},
      {json::object(), 0.0f},
      {json::array(), 2.0f},
      {curves_of(R"([{"x":0,"y":0},{"x":255,"y":255}])"), 2.0f},
      {curves_of(R"([{"x":0,"y":0},{"x":255,"y":255.05}])"), 2.0f},
      {curves_of(R"([{"x":0,"y":0},{"x":255,"y":254}])"), 1.0f},
      {json::parse(R"([[], [{"x":0,"y":10}, {"x":255,"y":255}]])"), 1.0f},
  };
  // A y of 255.05 is clamped to 255 and still counts as the identity, whereas 254 is off by more
  // than the 0.1 tolerance. In the last case the empty first curve reads as the identity, but the
  // second starts at y = 10 and switches the mode to 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    AllAdjustments block;
    // Starting from a mode that is not a valid result shows that the builder writes it even when
    // it returns early.
    block.global.curves_mode = 7;
    build_tone_curve_luts(block, c.value);
    EXPECT_EQ(block.global.curves_mode, c.mode);
    EXPECT_EQ(tone_curves_active(c.value), c.mode == 1.0f);
    if (c.mode == 0.0f) {
      // A built identity table would hold 1 at entry 255, so 0 shows that nothing was written.
      EXPECT_EQ(entry(block, 0, 255), 0.0f);  // tables untouched
    }
    if (c.mode == 2.0f) {
      // Mode 2 still fills the tables, here with the identity.
      EXPECT_EQ(entry(block, 3, 128), 128 / 255.0f);
    }
  }
}

TEST(ToneCurves, PointsAreFilteredSortedAndCapped) {
  auto curve = [](const char* text) { return (*parse_tone_curves(json::parse(text)))[0]; };
  const ToneCurve identity = {{0, 0}, {255, 255}};
  EXPECT_EQ(curve(R"([[{"x":200,"y":10},{"x":50,"y":100},{"x":120,"y":30}]])"),
            (ToneCurve{{50, 100}, {120, 30}, {200, 10}}));
  // The second point lies 0.00005 from the first, under the 0.0001 minimum gap, so the one listed
  // first is kept.
  EXPECT_EQ(curve(R"([[{"x":10,"y":20},{"x":10.00005,"y":90},{"x":30,"y":40}]])"),
            (ToneCurve{{10, 20}, {30, 40}}));
  // A string x and a missing y drop their points, (300, -5) is clamped to (255, 0), and the extra
  // key is ignored.
  EXPECT_EQ(curve(R"([[{"x":"10","y":20},{"x":10},{"x":300,"y":-5},{"x":1,"y":2,"z":0}]])"),
            (ToneCurve{{1, 2}, {255, 0}}));
  EXPECT_EQ(curve(R"([[{"x":5,"y":5}]])"), identity);
  EXPECT_EQ(curve(R"([5])"), identity);
  json twenty = json::array();
  // The points arrive in descending x. Sorting comes before the cap of 16, so x = 0 to 150 survive
  // and 160 to 190 are cut.
  for (int i = 19; i >= 0; --i) twenty.push_back({{"x", i * 10}, {"y", i}});
  const ToneCurve kept = (*parse_tone_curves(json::array({twenty})))[0];
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().x, 0.0f);
  EXPECT_EQ(kept.back().x, 150.0f);
}

TEST(ToneCurves, TablesFollowLinesParabolasAndSplines) {
  AllAdjustments block;
  build_tone_curve_luts(
      block,
      json::parse(R"([[{"x":64,"y":0},{"x":192,"y":255}],)"
                  R"( [{"x":0,"y":0},{"x":128,"y":160},{"x":255,"y":255}],)"
                  R"( [{"x":0,"y":0},{"x":60,"y":10},{"x":190,"y":250},{"x":255,"y":255}]])"));
  EXPECT_EQ(block.global.curves_mode, 1.0f);
  // Outside its points a curve holds the y of the nearest end.
  for (int t = 0; t <= 64; ++t) EXPECT_EQ(entry(block, 0, t), 0.0f);
  for (int t = 192; t < 256; ++t) EXPECT_EQ(entry(block, 0, t), 1.0f);
  // On the line, 128 gives (128 - 64) / 128 * 255 = 127.5, which is 0.5 in the table.
  EXPECT_FLOAT_EQ(entry(block, 0, 128), 0.5f);
  EXPECT_FLOAT_EQ(entry(block, 0, 96), 0.25f);
  EXPECT_FLOAT_EQ(entry(block, 1, 128), 160 / 255.0f);
  // The parabola through (0,0), (128,160), (255,255) at 64.
  const double a = 64.0 * (64 - 255) / (128.0 * (128 - 255)) * 160 +
                   64.0 * (64 - 128) / (255.0 * (255 - 128)) * 255;
  EXPECT_NEAR(entry(block, 1, 64), a / 255, 1e-6);
  // The spline passes through its points, and its S shape swings beyond 0..255 near the ends,
  // which the table clamps.
  EXPECT_NEAR(entry(block, 2, 60), 10 / 255.0f, 1e-6);
  EXPECT_NEAR(entry(block, 2, 190), 250 / 255.0f, 1e-6);
  const ToneCurve s = {{0, 0}, {60, 10}, {190, 250}, {255, 255}};
  // Direct evaluation is not clamped, so the overshoot shows here and disappears in the table
  // entries below.
  EXPECT_LT(evaluate_tone_curve(s, 20), 0.0);
  EXPECT_GT(evaluate_tone_curve(s, 230), 255.0);
  EXPECT_EQ(entry(block, 2, 20), 0.0f);
  EXPECT_EQ(entry(block, 2, 230), 1.0f);
  // Natural: the second derivative vanishes at both ends.
  const double h = 1e-3;
  auto second = [&](double t) {
    return (evaluate_tone_curve(s, t + h) - 2 * evaluate_tone_curve(s, t) +
            evaluate_tone_curve(s, t - h)) /
           (h * h);
  };
  // The probe lies 0.01 inside the end with a step of 0.001, so its three samples stay on the
  // spline and off the flat hold beyond it.
  EXPECT_NEAR(second(0.01), 0.0, 1e-3);
  EXPECT_NEAR(second(254.99), 0.0, 1e-3);
  // Untouched curves (red, green, blue here) are the identity.
  EXPECT_FLOAT_EQ(entry(block, 4, 200), 200 / 255.0f);
}

}  // namespace
}  // namespace zv::gpu
