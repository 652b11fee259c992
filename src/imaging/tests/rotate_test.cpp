/*
 * Checks the fine rotation of RGBA pictures: canvas size, exact copy at zero, direction of turn,
 * filled rows and agreement with Pillow. Most inputs are synthetic pictures built in memory and
 * inspected pixel by pixel. The Pillow test instead writes the source and the turned pixels as raw
 * files, lets a Python script compare them and checks the JSON it prints.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "test_support.h"
#include "zelvio/imaging/image_ops.h"

namespace zv::imaging {
namespace {

using namespace imaging::test_support;

// A smooth picture with some detail, opaque.
imaging::RgbaImage wavy(std::uint32_t w, std::uint32_t h) {
  imaging::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.rgba[(std::size_t(y) * w + x) * 4];
      // The sine-cosine product stays within -1 to 1, so the value runs from 0.5 to 254.5 and the
      // cast cannot wrap.
      p[0] = std::uint8_t(127.5 + 127 * std::sin(x * 0.05) * std::cos(y * 0.03));
      p[1] = std::uint8_t(x * 255 / w);
      p[2] = std::uint8_t(y * 255 / h);
      p[3] = 255;
    }
  return img;
}

TEST(FineRotationTest, CanvasIsTheTurnedBoundingBoxInSinglePrecision) {
  // For 400x300 at 10 degrees the width is 400*cos + 300*sin = 446.02, expected as 447. The
  // quarter turn expects 301, not 300, because the single-precision cosine of 90 degrees is not
  // exactly zero.
  struct Case {
    std::uint32_t w, h;
    float deg;
    std::uint32_t cw, ch;
  } cases[] = {{400, 300, 10, 447, 365},        {4000, 3000, 2.5f, 4128, 3172},
               {4000, 3000, -2.5f, 4128, 3172}, {400, 300, 90, 301, 400},
               {400, 300, 0, 400, 300},         {0, 300, 10, 53, 296}};
  for (const auto& c : cases) {
    EXPECT_EQ(fine_rotation_canvas(c.w, c.h, c.deg), std::make_pair(c.cw, c.ch))
        << c.w << "x" << c.h << " at " << c.deg;
  }
  // A source without pixels still gets its full canvas, filled with transparent black.
  const auto empty = rotate_rgba_fine(imaging::RgbaImage{0, 300, {}}, 10);
  EXPECT_EQ(empty.width, 53u);
  EXPECT_EQ(empty.height, 296u);
  EXPECT_EQ(empty.rgba, std::vector<std::uint8_t>(53 * 296 * 4, 0));
}

TEST(FineRotationTest, ZeroIsAnExactCopy) {
  auto img = wavy(37, 23);
  img.rgba[5 * 4 + 3] = 17;  // some transparency too
  const auto out = rotate_rgba_fine(img, 0);
  EXPECT_EQ(out.width, 37u);
  EXPECT_EQ(out.height, 23u);
  EXPECT_EQ(out.rgba, img.rgba);
}

TEST(FineRotationTest, PositiveAnglesTurnClockwiseAndTheCornersStayTransparent) {
  // A white dot right of the centre of a black picture.
  imaging::RgbaImage img{201, 101, std::vector<std::uint8_t>(201 * 101 * 4, 0)};
  // The source is made fully opaque, so a transparent output pixel can only come from outside the
  // picture.
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i + 3] = 255;
  auto at = [](imaging::RgbaImage& m, std::uint32_t x, std::uint32_t y) {
    return &m.rgba[(std::size_t(y) * m.width + x) * 4];
  };
  // Only the three colour bytes are filled. The dot lies 80 pixels right of the centre, so 20
  // degrees moves it about 80*sin(20) = 27 rows, past the 20-row margin below.
  std::fill(at(img, 180, 50), at(img, 180, 50) + 3, 255);
  for (float deg : {20.0f, -20.0f}) {
    auto out = rotate_rgba_fine(img, deg);
    std::uint32_t best_y = 0, best = 0;
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = out.width / 2; x < out.width; ++x)
        if (at(out, x, y)[0] > best) best = at(out, x, y)[0], best_y = y;
    if (deg > 0)
      EXPECT_GT(best_y, out.height / 2 + 20) << "moves down";
    else
      EXPECT_LT(best_y, out.height / 2 - 20) << "moves up";
    EXPECT_EQ(at(out, 0, 0)[3], 0);
    EXPECT_EQ(at(out, out.width - 1, out.height - 1)[3], 0);
    EXPECT_EQ(at(out, out.width / 2, out.height / 2)[3], 255);
  }
}

TEST(FineRotationTest, FewerRowsThanProcessorsStillFillsEveryRow) {
  auto img = wavy(5, 2);
  const auto out = rotate_rgba_fine(img, 1);
  // The height is 2*cos(1) + 5*sin(1) = 2.09, hence 3 rows. Row 1 is the middle one, and its end
  // columns are left out because they touch the picture's edge.
  ASSERT_EQ(out.height, 3u);
  for (std::uint32_t x = 1; x + 1 < out.width; ++x)
    EXPECT_EQ(out.rgba[(std::size_t(1) * out.width + x) * 4 + 3], 255) << x;
}

TEST_F(ScratchTest, MatchesPillowsBicubicTurnInsideThePicture) {
  struct Case {
    std::uint32_t w, h;
    float deg;
  } cases[] = {{400, 300, 10}, {400, 300, -2.5f}, {300, 400, 37}};
  for (const auto& c : cases) {
    const auto src = wavy(c.w, c.h);
    const auto out = rotate_rgba_fine(src, c.deg);
    write_bytes(dir_ / "src.raw", src.rgba);
    write_bytes(dir_ / "out.raw", out.rgba);
    const auto r = json::parse(run_tool(
        "/usr/bin/python3 " ZELVIO_TEST_TOOLS_DIR "/pillow_rotate_compare.py " +
        shell_quoted(dir_ / "src.raw") + " " + std::to_string(c.w) + " " + std::to_string(c.h) +
        " " + shell_quoted(dir_ / "out.raw") + " " + std::to_string(out.width) + " " +
        std::to_string(out.height) + " " + std::to_string(c.deg)));
    // Each fallback value makes its check fail, so a key absent from the script's answer cannot
    // pass unnoticed.
    EXPECT_LE(std::abs(int(r.value("width", 0u)) - int(out.width)), 1) << r.dump();
    EXPECT_LE(std::abs(int(r.value("height", 0u)) - int(out.height)), 1) << r.dump();
    EXPECT_GT(r.value("count", 0), int(c.w * c.h / 2)) << r.dump();
    EXPECT_LE(r.value("max_diff", 255), 3) << r.dump();
    EXPECT_GT(r.value("psnr", 0.0), 45.0) << r.dump();
  }
}

}  // namespace
}  // namespace zv::imaging
