/*
 * Checks the haze estimate on small synthetic images whose results can be worked out by hand. The
 * tests follow the data from the grid size, through the smoothed plane and its air value, to the
 * grey image that stores a plane and the reading back of it. Unusable buffers are expected to give
 * a one-cell plane of zero instead of an error.
 */
#include "zelvio/gpu/model/haze.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::gpu {
namespace {

// Alpha, when bpp is 4, keeps the 255 of the initial fill.
std::vector<std::uint8_t> flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b, int bpp = 4) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * bpp, 255);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    px[i * bpp] = r;
    px[i * bpp + 1] = g;
    px[i * bpp + 2] = b;
  }
  return px;
}

TEST(Haze, GridSizes) {
  // The long side is cut to 64 and the short side follows in proportion but never drops below 1: 1
  // × 5000 would give 0.01 cells across. Images already within 64, such as 30 × 20, keep their
  // size.
  const struct {
    std::uint32_t w, h, gw, gh;
  } cases[] = {{4000, 3000, 64, 48}, {100, 50, 64, 32}, {30, 20, 30, 20}, {1, 5000, 1, 64}};
  for (const auto& c : cases) {
    const HazeGrid g = haze_grid(c.w, c.h);
    EXPECT_EQ(g.w, c.gw) << c.w << "x" << c.h;
    EXPECT_EQ(g.h, c.gh) << c.w << "x" << c.h;
  }
}

TEST(Haze, FlatImagesAndFallbacks) {
  // Dark channel of (200, 180, 150): the blue, decoded from sRGB.
  const float d = float(std::pow((150 / 255.0 + 0.055) / 1.055, 2.4));
  // Three bytes a pixel here and four below: the call gets no pixel size, only the buffer length.
  auto px = flat(300, 200, 200, 180, 150, 3);
  HazeEstimate e = estimate_haze_plane(px.data(), px.size(), 300, 200);
  EXPECT_EQ(e.plane_w, 64u);
  EXPECT_EQ(e.plane_h, 43u);
  EXPECT_NEAR(e.air, d, 1e-5);
  for (float v : e.plane) ASSERT_NEAR(v, 1.0f, 1e-5);

  // Black has a dark channel of 0, yet air comes out as 0.05, not 0.
  px = flat(50, 40, 0, 0, 0);
  e = estimate_haze_plane(px.data(), px.size(), 50, 40);
  EXPECT_EQ(e.air, 0.05f);
  for (float v : e.plane) ASSERT_EQ(v, 0.0f);

  px = std::vector<std::uint8_t>(20 * 10 * 2, 128);  // two bytes a pixel
  for (const HazeEstimate& f : {estimate_haze_plane(px.data(), px.size(), 20, 10),
                                estimate_haze_plane(px.data(), px.size(), 0, 0)}) {
    EXPECT_EQ(f.plane, std::vector<float>{0.0f});
    EXPECT_EQ(f.plane_w * f.plane_h, 1u);
    EXPECT_EQ(f.air, 1.0f);
  }
  // The length passed is 10 bytes, too few for 20 × 10 pixels. The caller's air value is still
  // kept.
  const HazeEstimate short_buffer = haze_plane_from_image(px.data(), 10, 20, 10, 0.3f);
  EXPECT_EQ(short_buffer.plane, std::vector<float>{0.0f});
  EXPECT_EQ(short_buffer.air, 0.3f);
}

// One white pixel in a black 64 × 48 image (one pixel a cell) shows the smoothing kernel:
// σ = 1.28, radius 4.
TEST(Haze, SmoothingKernel) {
  auto px = flat(64, 48, 0, 0, 0);
  const std::size_t at = (20 * 64 + 30) * 4;
  px[at] = px[at + 1] = px[at + 2] = 255;
  const HazeEstimate e = estimate_haze_plane(px.data(), px.size(), 64, 48);
  ASSERT_EQ(e.plane_w, 64u);
  auto cell = [&](int x, int y) { return e.plane[std::size_t(y * 64 + x)]; };
  const float sigma = 1.28f;
  // The ratio of the cells 4 and 3 steps away cancels the kernel's scale, leaving exp(-7 /
  // 3.2768), about 0.118.
  EXPECT_NEAR(cell(34, 20) / cell(33, 20), std::exp(-(16 - 9) / (2 * sigma * sigma)), 1e-4);
  EXPECT_NEAR(cell(30, 24) / cell(30, 23), std::exp(-(16 - 9) / (2 * sigma * sigma)), 1e-4);
  // The diagonal corner is nonzero, so the kernel covers a square, not a disc.
  EXPECT_GT(cell(34, 24), 0.0f);
  EXPECT_EQ(cell(35, 20), 0.0f);
  EXPECT_EQ(cell(30, 25), 0.0f);
}

TEST(Haze, GreyImageCoding) {
  HazeEstimate e{{0.25f}, 1, 1, 0.5f};
  const auto img = haze_plane_to_image(e, 3, 2);
  for (std::size_t i = 0; i < img.size(); i += 4) {
    // The grey is the square root of the plane value: sqrt(0.25) × 255 = 127.5, rounded to 128.
    EXPECT_EQ(img[i], 128);
    EXPECT_EQ(img[i + 3], 255);
  }
  const HazeEstimate back = haze_plane_from_image(img.data(), img.size(), 3, 2, 0.5f);
  // Reading back squares the rounded grey, so 0.25 returns as about 0.252.
  EXPECT_NEAR(back.plane[0], (128 / 255.0f) * (128 / 255.0f), 1e-6);
  EXPECT_EQ(back.air, 0.5f);

  // A 2 × 1 plane drawn 4 wide: the outer pixels take the cells, the inner ones blend.
  e = HazeEstimate{{0.0f, 1.0f}, 2, 1, 1.0f};
  const auto row = haze_plane_to_image(e, 4, 1);
  EXPECT_EQ(row[0], 0);
  // Blending comes before the square root: the value 0.25 gives grey 128, where blending the greys
  // would give 64.
  EXPECT_EQ(row[4], std::uint8_t(std::round(std::sqrt(0.25f) * 255)));
  EXPECT_EQ(row[12], 255);

  const auto grey = flat(200, 100, 90, 90, 90);
  const HazeEstimate g = haze_plane_from_image(grey.data(), grey.size(), 200, 100, 0.7f);
  EXPECT_EQ(g.plane_w, 64u);
  EXPECT_EQ(g.plane_h, 32u);
  for (float v : g.plane) ASSERT_NEAR(v, 90.0f * 90 / (255.0f * 255), 1e-6);
}

TEST(Haze, GaussianWeights) {
  // Both ends of the range are included and the weights are not normalised: the centre stays 1.
  const auto w = gaussian_weights(1.0f, -2, 2);
  ASSERT_EQ(w.size(), 5u);
  const float expected[] = {std::exp(-2.0f), std::exp(-0.5f), 1, std::exp(-0.5f), std::exp(-2.0f)};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(w[std::size_t(i)], expected[i]);
  EXPECT_TRUE(gaussian_weights(1.0f, 3, 2).empty());
}

}  // namespace
}  // namespace zv::gpu
