/*
 * Checks cropping with a fill colour, the mask of transparent pixels and the export size limit.
 * The crop tests use a small picture whose pixels carry their own coordinates, so a shifted or
 * swapped copy shows up in the values themselves.
 */
#include <gtest/gtest.h>

#include "zelvio/imaging/image_ops.h"

namespace zv::imaging {
namespace {

// A 4 × 3 picture whose pixel (x, y) is (x, y, 7, 200).
imaging::RgbaImage numbered(std::uint32_t w = 4, std::uint32_t h = 3) {
  imaging::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.rgba[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = 7, p[3] = 200;
    }
  return img;
}

TEST(CropWithFillTest, CopiesTheOverlapAndFillsTheRest) {
  const auto src = numbered();
  const std::uint32_t fill = 0x80FF0010;  // R 0x10, G 0, B 0xFF, A 0x80
  // Windows inside, overlapping, beside and equal to the picture, then origins near the 64-bit
  // limits. For (-2, -1, 5, 4) the picture lands in columns 2 to 4 and rows 1 to 3, and the rest
  // is fill.
  struct Case {
    std::int64_t x, y;
    std::uint32_t w, h;
  } cases[] = {{1, 1, 2, 2},
               {-2, -1, 5, 4},
               {3, 2, 3, 3},
               {10, 0, 2, 2},
               {-5, -5, 3, 3},
               {0, 0, 4, 3},
               {INT64_MIN / 2, INT64_MAX / 2, 2, 1},
               {INT64_MAX - 1, 0, 3, 1}};
  for (const auto& c : cases) {
    const auto out = crop_with_fill(src, c.x, c.y, c.w, c.h, fill);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    ASSERT_EQ(out.rgba.size(), std::size_t(c.w) * c.h * 4);
    for (std::uint32_t v = 0; v < c.h; ++v)
      for (std::uint32_t u = 0; u < c.w; ++u) {
        // 128 bits, because INT64_MAX - 1 plus column 2 would overflow a 64-bit sum in the test
        // itself.
        const __int128 sx = __int128(c.x) + u, sy = __int128(c.y) + v;
        const bool inside = sx >= 0 && sy >= 0 && sx < 4 && sy < 3;
        const auto* p = &out.rgba[(std::size_t(v) * c.w + u) * 4];
        const std::uint8_t want[4] = {std::uint8_t(inside ? std::uint8_t(sx) : 0x10),
                                      std::uint8_t(inside ? std::uint8_t(sy) : 0),
                                      std::uint8_t(inside ? 7 : 0xFF),
                                      std::uint8_t(inside ? 200 : 0x80)};
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(p[k], want[k]) << "case (" << c.x << ", " << c.y << ") pixel " << u << "," << v;
      }
  }
}

TEST(CropWithFillTest, TransparentFillAndAnEmptySource) {
  const auto out = crop_with_fill(imaging::RgbaImage{}, 0, 0, 3, 2, 0);
  // 3 x 2 pixels of 4 bytes: with no source, the whole window is fill.
  EXPECT_EQ(out.rgba, std::vector<std::uint8_t>(24, 0));
  EXPECT_TRUE(crop_with_fill(numbered(), 1, 1, 0, 5, 0).rgba.empty());
}

TEST(TransparentPixelMaskTest, MarksAlphaZeroAndIgnoresATrailingPart) {
  // Four whole pixels and three spare bytes. Only alpha 0 is marked: alpha 1 is not, nor is opaque
  // black.
  const std::vector<std::uint8_t> rgba{9, 9, 9, 0, 9, 9, 9, 1, 0, 0, 0, 255, 0, 0, 0, 0, 5, 5, 5};
  EXPECT_EQ(transparent_pixel_mask(rgba), (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

TEST(CheckExportSizeTest, RefusesSidesAboveTheJpegLimit) {
  EXPECT_TRUE(check_export_size(65535, 65535).ok());
  // 2^31 does not fit a signed 32-bit integer, so the message also shows that the side is printed
  // without wrapping.
  auto r = check_export_size(2147483648ull, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Taille d'export trop grande : 2147483648x1000 (65535 pixels au plus par côté)");
  // One side over the limit is enough to refuse.
  EXPECT_FALSE(check_export_size(10, 65536).ok());
}

}  // namespace
}  // namespace zv::imaging
