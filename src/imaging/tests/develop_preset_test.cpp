#include "zelvio/imaging/develop_preset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zv::imaging {
namespace {

// Runs the preset over grey pixels of the given levels and answers the first channel of each.
std::vector<int> develop(std::vector<int> levels, const RawDevelopPreset& p) {
  std::vector<std::uint8_t> px;
  for (int l : levels) px.insert(px.end(), 3, std::uint8_t(l));
  apply_raw_develop_preset(px.data(), std::uint32_t(levels.size()), 1, p);
  std::vector<int> out;
  for (std::size_t i = 0; i < px.size(); i += 3) {
    EXPECT_EQ(px[i], px[i + 1]);
    EXPECT_EQ(px[i], px[i + 2]);
    out.push_back(px[i]);
  }
  return out;
}

RawDevelopPreset preset(float brightness, float contrast, float saturation, float exposure) {
  RawDevelopPreset p;
  p.brightness = brightness;
  p.contrast = contrast;
  p.saturation = saturation;
  p.exposure = exposure;
  return p;
}

TEST(RawDevelopPreset, SlidersOnGreyLevels) {
  struct Case {
    const char* what;
    RawDevelopPreset p;
    std::vector<int> in, out;
  };
  std::vector<int> all(256);
  for (int i = 0; i < 256; ++i) all[std::size_t(i)] = i;
  const Case cases[] = {
      {"neutral", preset(0, 0, 0, 0), all, all},
      {"exposure +1", preset(0, 0, 0, 1), {1, 127, 128, 200}, {2, 254, 255, 255}},
      {"exposure -1", preset(0, 0, 0, -1), {1, 255}, {0, 127}},
      {"brightness 10 (25 levels)",
       preset(10, 0, 0, 0),
       {0, 100, 229, 230, 255},
       {25, 125, 254, 255, 255}},
      {"contrast 20 truncates", preset(0, 20, 0, 0), {126, 127, 128, 129}, {125, 126, 128, 129}},
      {"contrast -100", preset(0, -100, 0, 0), {0, 77, 255}, {128, 128, 128}},
      {"brightness NaN is 0", preset(std::nanf(""), 0, 0, 0), {0, 200}, {0, 200}},
      {"huge brightness saturates", preset(1e30f, 0, 0, 0), {0, 10}, {255, 255}},
      {"huge darkening saturates", preset(-1e30f, 0, 0, 0), {0, 255}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(develop(c.in, c.p), c.out) << c.what;
}

TEST(RawDevelopPreset, ToneCurve) {
  RawDevelopPreset p;
  p.curve = std::vector<std::pair<float, float>>{{0, 0}, {0.5f, 0.75f}, {1, 1}};
  EXPECT_EQ(develop({1, 64, 128, 200}, p), (std::vector<int>{1, 96, 191, 227}));

  // One point: ignored.
  p.curve = std::vector<std::pair<float, float>>{{0.5f, 1}};
  EXPECT_EQ(develop({0, 64, 255}, p), (std::vector<int>{0, 64, 255}));

  // A step at x = 0.5 (two points, same x): no division; at that x the first point's y, above
  // it the segment that starts at the second.
  p.curve = std::vector<std::pair<float, float>>{{0, 0}, {0.5f, 0.2f}, {0.5f, 0.8f}, {1, 1}};
  const auto out = develop({0, 127, 128, 255}, p);
  EXPECT_EQ(out[1], 50);   // 0.2 * 127/127.5 * 255 on the first segment
  EXPECT_EQ(out[2], 204);  // 0.8 + 0.2 * (0.50196 - 0.5) / 0.5, on the third
  EXPECT_EQ(out[3], 255);

  // The curve reads the brightness/contrast table's output.
  RawDevelopPreset both = preset(10, 0, 0, 0);
  both.curve = std::vector<std::pair<float, float>>{{0, 0}, {1, 0.5f}};  // halves
  EXPECT_EQ(develop({0, 100}, both), (std::vector<int>{12, 62}));  // 25 → 12.5, 125 → 62.5
}

TEST(RawDevelopPreset, SaturationAroundLuma) {
  std::vector<std::uint8_t> px = {200, 100, 50, 10, 250, 90};
  const std::vector<std::uint8_t> before = px;
  // -100: every pixel grey at its luma.
  apply_raw_develop_preset(px.data(), 2, 1, preset(0, 0, -100, 0));
  const float l0 = 0.2126f * 200 / 255 + 0.7152f * 100 / 255 + 0.0722f * 50 / 255;
  EXPECT_EQ(px[0], std::uint8_t(l0 * 255));
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[1], px[2]);
  EXPECT_EQ(px[3], px[4]);
  EXPECT_EQ(px[4], px[5]);

  // +100 pushes channels away from luma and clamps; only width × height × 3 bytes are touched.
  std::vector<std::uint8_t> wide = {200, 100, 50, 7, 7, 7};
  apply_raw_develop_preset(wide.data(), 1, 1, preset(0, 0, 100, 0));
  EXPECT_EQ(wide[0], 255);
  EXPECT_LT(wide[2], 50);
  EXPECT_EQ(wide[3], 7);
  std::vector<std::uint8_t> none = before;
  apply_raw_develop_preset(none.data(), 0, 5, preset(50, 50, 50, 2));
  EXPECT_EQ(none, before);
}

}  // namespace
}  // namespace zv::imaging
