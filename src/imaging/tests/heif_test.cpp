#include "zelvio/imaging/heif.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_files.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/exif.h"

// The x265 encoder that writes the rotated HEIF fixture keeps one allocation until exit, and so
// does Mesa's software Vulkan driver under the adjusted render's GPU tests (one definition serves
// the whole test program).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libvulkan_lvp.so\n";
}

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

struct SimulateMissing {
  SimulateMissing() { ::setenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING", "", 1); }
  ~SimulateMissing() { ::unsetenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING"); }
};

// The colour of the RGBA or RGB pixel at (x, y), each channel rounded to 0 or 255.
std::array<int, 3> level(const std::vector<std::uint8_t>& px, std::uint32_t width, int channels,
                         std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t(y) * width + x) * channels;
  return {px[i] > 127 ? 255 : 0, px[i + 1] > 127 ? 255 : 0, px[i + 2] > 127 ? 255 : 0};
}

constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kWhite{255, 255, 255};

TEST(Heif, Extensions) {
  for (const char* yes : {"IMG_0001.HEIC", "a.heif", "b.hif", "/x.y/c.HeIc"})
    EXPECT_TRUE(is_heif_extension(yes)) << yes;
  for (const char* no : {"c.heics", "heic", ".heic", "d.heic.jpg", "e."})
    EXPECT_FALSE(is_heif_extension(no)) << no;
  EXPECT_EQ(heif_codec_missing_message().size(), 188u);
}

// A HEIF whose irot box turns it: the pixels come out upright and every size agrees with them.
TEST(Heif, RotationIsAppliedAndSizesAgreeWithThePixels) {
  const auto path = fixtures::file("rotated.heic");
  auto rgba = decode_heif_wic(path);
  ASSERT_TRUE(rgba.ok()) << rgba.error().text;
  const RgbaImage& img = rgba.value();
  ASSERT_EQ(std::pair(img.width, img.height), std::pair(32u, 64u));
  ASSERT_EQ(img.rgba.size(), 32u * 64 * 4);
  // Coded red | green over blue | white, turned a quarter clockwise.
  EXPECT_EQ(level(img.rgba, 32, 4, 4, 4), kBlue);
  EXPECT_EQ(level(img.rgba, 32, 4, 27, 4), kRed);
  EXPECT_EQ(level(img.rgba, 32, 4, 4, 60), kWhite);
  EXPECT_EQ(level(img.rgba, 32, 4, 27, 60), kGreen);
  EXPECT_EQ(img.rgba[3], 255);

  auto dims = heif_dimensions(path);
  ASSERT_TRUE(dims.ok());
  EXPECT_EQ(dims.value(), std::pair(32u, 64u));
  auto any = read_image_dimensions(path);
  ASSERT_TRUE(any.ok()) << any.error();
  EXPECT_EQ(*any, std::pair(32u, 64u));

  // decode_image_rgba leaves HEIF pixels as decoded whatever orientation it is given.
  auto upright = decode_image_rgba(path, 6, nullptr, true);
  ASSERT_TRUE(upright.ok()) << upright.error();
  EXPECT_EQ(std::pair(upright->width, upright->height), std::pair(32u, 64u));
  EXPECT_EQ(level(upright->rgba, 32, 4, 27, 4), kRed);
}

// heif-enc keeps a JPEG's EXIF orientation but writes no irot box: the pixels are those coded,
// and the sizes follow them rather than the EXIF tag.
TEST(Heif, HeifEncFilesDecodeAsCoded) {
  const auto path = fixtures::file("exif6.heic");
  ASSERT_EQ(extract_exif(path)->orientation, 6);
  auto rgb = decode_heif_rgb(path);
  ASSERT_TRUE(rgb.ok()) << rgb.error().text;
  EXPECT_EQ(std::pair(rgb.value().width, rgb.value().height), std::pair(64u, 48u));
  EXPECT_EQ(rgb.value().rgb.size(), 64u * 48 * 3);
  EXPECT_EQ(level(rgb.value().rgb, 64, 3, 4, 4), kRed);
  EXPECT_EQ(level(rgb.value().rgb, 64, 3, 60, 44), kWhite);
  EXPECT_EQ(heif_dimensions(path).value(), std::pair(64u, 48u));
  EXPECT_EQ(read_image_dimensions(path).value(), std::pair(64u, 48u));
  EXPECT_FALSE(read_heif_color_profile(path));
}

TEST(Heif, CodecMissingAndOtherFailures) {
  const auto path = fixtures::file("plain.heic");
  {
    SimulateMissing sim;
    EXPECT_EQ(decode_heif_rgb(path).error().kind, HeifError::Kind::CodecMissing);
    EXPECT_EQ(heif_dimensions(path).error().kind, HeifError::Kind::CodecMissing);
    EXPECT_EQ(read_image_dimensions(path).error(), heif_codec_missing_message());
    EXPECT_EQ(decode_source_image(path, nullptr, true).error(), heif_codec_missing_message());
    EXPECT_TRUE(decode_heif_wic(path).ok());  // the switch does not reach the codec itself
  }
  EXPECT_TRUE(decode_heif_rgb(path).ok());
  const auto missing = decode_source_image("/nonexistent/p.heic", nullptr, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Décodage HEIF impossible: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Décodage HEIF impossible: ").size());
  // A JPEG named .heic is no HEIF.
  const fs::path fake =
      fs::temp_directory_path() / ("zv-fake-" + std::to_string(::getpid()) + ".heic");
  fs::copy_file(fixtures::file("quad.jpg"), fake, fs::copy_options::overwrite_existing);
  EXPECT_EQ(decode_heif_rgb(fake).error().kind, HeifError::Kind::Other);
  EXPECT_EQ(read_image_dimensions(fake).error().rfind("Décodage HEIF impossible: ", 0), 0u);
  fs::remove(fake);
}

}  // namespace
}  // namespace zv::imaging
