/*
 * Checks the turning of pixels by EXIF orientation code, the arithmetic that combines a code with
 * a further turn, and the capture settings that override a code. The pixel tests use small images
 * whose pixels hold their own source coordinates, so a wrong turn shows up as a wrong origin. A
 * second check compares decoded JPEGs with reference pictures. The override tests work on codes
 * and sizes alone, without pixels.
 */
#include "zelvio/imaging/orientation.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_files.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/exif.h"

namespace zv::imaging {
namespace {

// A w x h image whose pixel (x, y) is (x, y, 7): every pixel tells where it came from.
RgbImage numbered(std::uint32_t w, std::uint32_t h) {
  // Coordinates are stored in one byte each, so sides above 256 would wrap and origins would no
  // longer be unique.
  RgbImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.rgb.insert(img.rgb.end(), {std::uint8_t(x), std::uint8_t(y), 7});
  return img;
}

// Reads back the source coordinates held in the pixel at (x, y). There is no bounds check, so
// callers assert the size first.
std::pair<int, int> origin(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t(y) * img.width + x) * 3;
  return {img.rgb[i], img.rgb[i + 1]};
}

RgbImage mirror_lr(RgbImage img) { return apply_orientation(std::move(img), 2); }

TEST(ApplyOrientation, TurnsAndMirrorsEveryCode) {
  // Where the source pixel at (sx, sy) of a 3 x 2 image lands for each code: the upright top-left
  // pixel's origin, and the upright size.
  struct Case {
    std::uint32_t code, w, h;
    std::pair<int, int> top_left, top_right;
  };
  // Code 6 turns 3 x 2 clockwise into 2 x 3: the bottom-left (0, 1) comes to the top left and (0,
  // 0) to the top right. The two corners differ for each code from 1 to 8, so no two can be
  // confused. Codes 0 and 9 leave the image as it is.
  const Case cases[] = {
      {1, 3, 2, {0, 0}, {2, 0}}, {2, 3, 2, {2, 0}, {0, 0}}, {3, 3, 2, {2, 1}, {0, 1}},
      {4, 3, 2, {0, 1}, {2, 1}}, {5, 2, 3, {0, 0}, {0, 1}}, {6, 2, 3, {0, 1}, {0, 0}},
      {7, 2, 3, {2, 1}, {2, 0}}, {8, 2, 3, {2, 0}, {2, 1}}, {0, 3, 2, {0, 0}, {2, 0}},
      {9, 3, 2, {0, 0}, {2, 0}},
  };
  for (const auto& c : cases) {
    const RgbImage out = apply_orientation(numbered(3, 2), c.code);
    ASSERT_EQ(out.width, c.w) << c.code;
    ASSERT_EQ(out.height, c.h) << c.code;
    ASSERT_EQ(out.rgb.size(), 18u);
    EXPECT_EQ(origin(out, 0, 0), c.top_left) << c.code;
    EXPECT_EQ(origin(out, c.w - 1, 0), c.top_right) << c.code;
  }
  // The one-pass transpose and transverse equal a turn followed by a left-right mirror.
  EXPECT_EQ(apply_orientation(numbered(5, 3), 5).rgb,
            mirror_lr(apply_orientation(numbered(5, 3), 6)).rgb);
  // On 5 x 3, code 8 brings (4, 0) to the top left and (4, 2) to the top right. The mirror swaps
  // them, so the source's bottom-right pixel comes first, as code 7 wants.
  EXPECT_EQ(apply_orientation(numbered(5, 3), 7).rgb,
            mirror_lr(apply_orientation(numbered(5, 3), 8)).rgb);
}

TEST(ApplyOrientation, DegenerateSizes) {
  const RgbImage column = numbered(1, 4);
  EXPECT_EQ(apply_orientation(column, 2).rgb, column.rgb);
  const RgbImage one = numbered(1, 1);
  EXPECT_EQ(apply_orientation(one, 3).rgb, one.rgb);
  const RgbImage odd = apply_orientation(numbered(3, 3), 3);
  EXPECT_EQ(origin(odd, 1, 1), std::pair(1, 1));  // the middle pixel stays
  // Width and height are swapped even when there are no pixels to move.
  const RgbImage empty = apply_orientation(RgbImage{0, 5, {}}, 6);
  EXPECT_EQ(std::pair(empty.width, empty.height), std::pair(5u, 0u));
}

TEST(ApplyOrientation, TurningOperationsKeepTheBufferLength) {
  const RgbImage img = numbered(4, 3);
  // These functions take and return bare buffers, so the caller must swap the sides itself: the 4
  // x 3 source is read back as 3 x 4 after a quarter turn.
  const auto cw = rotate90_cw_rgb8(img.rgb, 4, 3);
  const auto ccw = rotate270_cw_rgb8(img.rgb, 4, 3);
  const auto half = rotate180_rgb8(img.rgb, 4, 3);
  ASSERT_EQ(cw.size(), img.rgb.size());
  EXPECT_EQ(origin({3, 4, cw}, 0, 0), std::pair(0, 2));   // former bottom-left
  EXPECT_EQ(origin({3, 4, ccw}, 0, 0), std::pair(3, 0));  // former top-right
  EXPECT_EQ(origin({4, 3, half}, 0, 0), std::pair(3, 2));
  // The outer call gets 3, 4, the size after the first turn; the two turns then cancel out.
  EXPECT_EQ(rotate90_cw_rgb8(rotate270_cw_rgb8(img.rgb, 4, 3), 3, 4), img.rgb);
}

// The EXIF orientations 1 to 8 written by exiftool, turned upright by this code, against
// ImageMagick's -auto-orient of the same files.
TEST(ApplyOrientation, JpegOrientationsMatchImageMagick) {
  for (int n = 1; n <= 8; ++n) {
    const auto path = fixtures::file("orient_" + std::to_string(n) + ".jpg");
    const auto exif = extract_exif(path);
    ASSERT_TRUE(exif) << n;
    // Makes sure the fixture really carries code n, or the comparison below would test another
    // turn.
    ASSERT_EQ(exif->orientation, n);
    auto ours = decode_image_rgba(path, std::uint32_t(exif->orientation), nullptr, false);
    ASSERT_TRUE(ours.ok()) << ours.error();
    auto ref = decode_general_rgb(fixtures::file("ref_orient_" + std::to_string(n) + ".png"));
    ASSERT_TRUE(ref.ok()) << ref.error();
    // Equal sizes also keep the loop below within both buffers.
    ASSERT_EQ(std::pair(ours->width, ours->height), std::pair(ref->width, ref->height)) << n;
    int worst = 0;
    // Ours has four bytes a pixel and the reference three, so each index has its own step and
    // alpha is not compared.
    for (std::size_t i = 0, j = 0; j < ref->rgb.size(); i += 4, j += 3)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(ours->rgba[i + c] - ref->rgb[j + c]));
    EXPECT_LE(worst, 3) << "orientation " << n;
  }
}

TEST(RotateExifOrientation, ComposesWithQuarterAndHalfTurns) {
  // code: right, 180, left
  const std::uint32_t table[9][3] = {{6, 3, 8}, {6, 3, 8}, {5, 4, 7}, {8, 1, 6}, {7, 2, 5},
                                     {4, 7, 2}, {3, 8, 1}, {2, 5, 4}, {1, 6, 3}};
  for (std::uint32_t code = 0; code <= 8; ++code) {
    EXPECT_EQ(rotate_exif_orientation(code, "right"), table[code][0]) << code;
    EXPECT_EQ(rotate_exif_orientation(code, "180"), table[code][1]) << code;
    EXPECT_EQ(rotate_exif_orientation(code, "left"), table[code][2]) << code;
  }
  // A code above 8 also counts as upright, and an unknown direction turns left: 1 becomes 8.
  EXPECT_EQ(rotate_exif_orientation(9, "right"), 6u);
  EXPECT_EQ(rotate_exif_orientation(1, "up"), 8u);
}

TEST(OrientationOverride, MethodsAndModes) {
  using Mode = settings::OrientationOverride::Mode;
  const auto with = [](Mode m, std::int32_t v, bool ftp = true, bool ccapi = true) {
    settings::CaptureSettings s;
    s.orientation_override = {m, v};
    s.apply_to_ftp = ftp;
    s.apply_to_ccapi = ccapi;
    return s;
  };
  EXPECT_TRUE(is_override_method("mobile"));
  EXPECT_TRUE(is_override_method("ccapi"));
  EXPECT_FALSE(is_override_method("hotfolder"));
  EXPECT_FALSE(is_override_method("Nikon"));

  // With both switches off, "ftp" and "ccapi" keep the EXIF code 6, as do "hotfolder" and an empty
  // method. The switches do not hold back "nikon", which gets the forced 3.
  const auto force3 = with(Mode::Force, 3, false, false);
  EXPECT_EQ(apply_orientation_override(6, force3, "ftp", std::nullopt), 6u);
  EXPECT_EQ(apply_orientation_override(6, force3, "ccapi", std::nullopt), 6u);
  EXPECT_EQ(apply_orientation_override(6, force3, "hotfolder", std::nullopt), 6u);
  EXPECT_EQ(apply_orientation_override(6, force3, "", std::nullopt), 6u);
  EXPECT_EQ(apply_orientation_override(6, force3, "nikon", std::nullopt), 3u);
  EXPECT_EQ(apply_orientation_override(6, with(Mode::Auto, 0), "mobile", std::nullopt), 6u);

  // Force with the source size: the forced code must give the aspect it stands for.
  ::testing::internal::CaptureStdout();
  // Code 1 stands for landscape, but a 4000x6000 source stays portrait under it, so a right turn
  // is added: 1 becomes 6.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::Force, 1), "mobile", SourceSize{4000, 6000}),
            6u);
  // Code 6 swaps 6000x4000 into portrait, the aspect it stands for, so it is kept and nothing is
  // printed.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::Force, 6), "mobile", SourceSize{6000, 4000}),
            6u);
  // Here code 6 would give 6000x4000, a landscape, so the added right turn makes it 3.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::Force, 6), "mobile", SourceSize{4000, 6000}),
            3u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[OrientationOverride] Force(1) donnerait portrait (4000x6000), rotation +90°\n"
            "[OrientationOverride] Force(6) donnerait paysage (6000x4000), rotation +90°\n");
  // Without a source size there is no aspect to check, and the forced value passes through even
  // outside 1 to 8.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::Force, 0), "mobile", std::nullopt), 0u);
  EXPECT_EQ(apply_orientation_override(1, with(Mode::Force, 9), "mobile", std::nullopt), 9u);

  // The angle is added to the EXIF code by the same rules as the table above: 8 turned right is 1.
  EXPECT_EQ(apply_orientation_override(8, with(Mode::RotateFromExif, 90), "nikon", std::nullopt),
            1u);
  EXPECT_EQ(apply_orientation_override(5, with(Mode::RotateFromExif, 180), "nikon", std::nullopt),
            7u);
  EXPECT_EQ(apply_orientation_override(1, with(Mode::RotateFromExif, -90), "nikon", std::nullopt),
            8u);
  // 270 and -90 are the same left turn.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::RotateFromExif, 270), "nikon", std::nullopt),
            8u);
  // An angle that is no quarter or half turn leaves the code alone.
  EXPECT_EQ(apply_orientation_override(1, with(Mode::RotateFromExif, 45), "nikon", std::nullopt),
            1u);
}

}  // namespace
}  // namespace zv::imaging
