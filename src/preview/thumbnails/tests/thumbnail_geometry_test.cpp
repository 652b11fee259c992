// The thumbnail geometry against ImageMagick on a small PNG: mirrors, turns and crops exactly,
// straightening within a tolerance.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "run_tool.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

namespace zv::preview {
namespace {

namespace fs = std::filesystem;
using geometry_model::CropData;
using imaging::RgbaImage;

using testing::run_tool;

// Compares apply_thumbnail_geometry and transform_mask_rasters with results computed apart from
// them, mostly by running ImageMagick on the same input file. The two pictures are made once for
// the whole suite and only read by the tests, so the order of the tests does not matter. load
// gives the source as RGBA for our code, magick gives the expected RGBA and size, and no GPU is
// needed.
class ThumbnailGeometry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zv-thumbgeom-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    png_ = (dir_ / "fixture.png").string();
    // 9 × 6 random pixels: every position distinct, so a wrong mapping shows.
    run_tool(std::string(ZELVIO_CONVERT) + " -size 9x6 xc: +noise Random -alpha off -depth 8 " +
             png_);
    // A gradient has close neighbouring values, so small differences in interpolation stay small;
    // on the noise picture they would not.
    smooth_ = (dir_ / "smooth.png").string();
    run_tool(std::string(ZELVIO_CONVERT) +
             " -size 60x40 gradient:#3060c0-#f0d040 -alpha off -depth 8 " + smooth_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Adds an alpha of 255 to each RGB triple, matching what the tool writes for an opaque picture,
  // so whole buffers can be compared.
  static RgbaImage load(const std::string& path) {
    auto rgb = imaging::decode_general_rgb(path);
    EXPECT_TRUE(rgb) << rgb.error();
    RgbaImage img{rgb.value().width, rgb.value().height, {}};
    for (std::size_t i = 0; i < rgb.value().rgb.size(); i += 3)
      img.rgba.insert(img.rgba.end(),
                      {rgb.value().rgb[i], rgb.value().rgb[i + 1], rgb.value().rgb[i + 2], 255});
    return img;
  }
  // ImageMagick's result as RGBA with its size.
  static RgbaImage magick(const std::string& input, const std::string& ops) {
    // The same operations run twice, once for the size and once for the pixels, because raw rgba
    // output carries no header. They must therefore give the same result each time.
    const std::string base = std::string(ZELVIO_CONVERT) + " " + input + " " + ops;
    const std::string size = run_tool(base + " -format '%w %h' info:");
    RgbaImage img;
    std::sscanf(size.c_str(), "%u %u", &img.width, &img.height);
    const std::string px = run_tool(base + " -depth 8 rgba:-");
    img.rgba.assign(px.begin(), px.end());
    return img;
  }
  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline fs::path dir_;
  static inline std::string png_, smooth_;
};

TEST_F(ThumbnailGeometry, MirrorsTurnsAndCropsMatchImageMagick) {
  struct Case {
    const char* name;
    double rotation;
    bool flip_h, flip_v;
    std::optional<CropData> crop;
    const char* magick;
  };
  // Off centre in both directions, so cropping after a mirror instead of before it would pick
  // other pixels.
  const CropData plain{2, 1, 4, 3, 0, false};
  // Cases at the limits: 45 / 90 = 0.5 rounds away from zero to one turn, while 44.9 rounds to
  // none. An x of 6 with width 10 leaves 9 - 6 = 3 columns. An x of -10 becomes 0 without
  // shortening the width, so 100 is cut to 9 and not to 90 first. A padded crop is not clamped and
  // keeps its 12 × 9.
  const std::vector<Case> cases = {
      {"unchanged", 0, false, false, {}, ""},
      {"flop", 0, true, false, {}, "-flop"},
      {"flip", 0, false, true, {}, "-flip"},
      {"both mirrors", 0, true, true, {}, "-flop -flip"},
      {"90", 90, false, false, {}, "-rotate 90"},
      {"-90 is 270", -90, false, false, {}, "-rotate 270"},
      {"180", 180, false, false, {}, "-rotate 180"},
      {"0.05 does nothing", 0.05, false, false, {}, ""},
      {"100 turns by 90", 100, false, false, {}, "-rotate 90"},
      {"45 turns by 90", 45, false, false, {}, "-rotate 90"},
      {"44.9 does not turn", 44.9, false, false, {}, ""},
      {"mirror before the turn", 90, true, false, {}, "-flop -rotate 90"},
      {"plain crop", 0, false, false, plain, "-crop 4x3+2+1 +repage"},
      {"crop, mirror, turn", 270, true, false, plain, "-crop 4x3+2+1 +repage -flop -rotate 270"},
      {"angle 0.1 is not straightened", 0, false, false, CropData{2, 1, 4, 3, 0.1f, false},
       "-crop 4x3+2+1 +repage"},
      {"past the right edge is clamped", 0, false, false, CropData{6, 2, 10, 2, 0, false},
       "-crop 3x2+6+2 +repage"},
      {"starting beyond the image leaves it", 0, false, false, CropData{9, 0, 3, 3, 0, false}, ""},
      {"negative x counts as 0", 0, false, false, CropData{-10, 1, 100, 2, 0, false},
       "-crop 9x2+0+1 +repage"},
      {"padded past the image", 0, false, false, CropData{-2, -1, 12, 9, 0, true},
       "-background none -extent 12x9-2-1"},
      {"padded width 0.4 is one pixel", 0, false, false, CropData{3, 2, 0.4f, 2, 0, true},
       "-crop 1x2+3+2 +repage"},
  };
  const RgbaImage src = load(png_);
  ASSERT_EQ(src.width, 9u);
  for (const Case& c : cases) {
    // src is copied into the by-value parameter, so each case starts from the untouched picture.
    const RgbaImage got = apply_thumbnail_geometry(src, c.rotation, c.flip_h, c.flip_v, c.crop);
    const RgbaImage want = magick(png_, c.magick);
    // The sizes need their own check: 4 × 3 and 3 × 4 hold the same number of bytes.
    EXPECT_EQ(got.width, want.width) << c.name;
    EXPECT_EQ(got.height, want.height) << c.name;
    EXPECT_TRUE(got.rgba == want.rgba) << c.name;
  }
}

TEST_F(ThumbnailGeometry, StraighteningMatchesABilinearRotation) {
  const RgbaImage src = load(smooth_);
  // 2° on 60 × 40: canvas ceil(cos·60 + sin·40) × ceil(sin·60 + cos·40) = 62 × 43.
  const CropData crop{5, 4, 50, 34, 2.0f, false};
  const RgbaImage got = apply_thumbnail_geometry(src, 0, false, false, crop);
  ASSERT_EQ(got.width, 50u);
  ASSERT_EQ(got.height, 34u);
  // The tool repeats the same steps: centre on a black canvas, turn by 2°, crop. +gravity resets
  // the centring, so that the crop offset counts from the top left corner again.
  const RgbaImage want = magick(smooth_,
                                "-background black -gravity center -extent 62x43 +gravity "
                                "-filter point -interpolate bilinear -virtual-pixel background "
                                "-distort SRT 2 +repage -crop 50x34+5+4 +repage");
  // Guards the loop below, which indexes both buffers with one counter.
  ASSERT_EQ(want.rgba.size(), got.rgba.size());
  int worst = 0;
  for (std::size_t i = 0; i < got.rgba.size(); ++i)
    worst = std::max(worst, std::abs(int(got.rgba[i]) - int(want.rgba[i])));
  // In levels of 0 to 255, over all four channels.
  EXPECT_LE(worst, 3);

  // The corners that come from outside the photo are opaque black.
  const RgbaImage whole =
      apply_thumbnail_geometry(src, 0, false, false, CropData{0, 0, 62, 43, 2.0f, false});
  ASSERT_EQ(whole.width, 62u);
  EXPECT_EQ(std::vector<std::uint8_t>(whole.rgba.begin(), whole.rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  // A rectangle starting at the canvas's right edge: neither turned nor cropped.
  const RgbaImage kept =
      apply_thumbnail_geometry(src, 0, false, false, CropData{62, 0, 10, 10, 2.0f, false});
  EXPECT_TRUE(kept.rgba == src.rgba);
  // Padded and straightened: the outside is transparent.
  const RgbaImage padded =
      apply_thumbnail_geometry(src, 0, false, false, CropData{0, 0, 62, 43, 2.0f, true});
  // Byte 3 is the alpha of the top left pixel. Its centre maps back to x ≈ 31 - 30.5 · cos 2° - 21
  // · sin 2° ≈ -0.21, just off the canvas, so it takes the fill.
  EXPECT_EQ(padded.rgba[3], 0);
}

TEST_F(ThumbnailGeometry, ShortMaskRastersAreLeftOut) {
  // 4 × 3 RGBA needs 48 bytes; the middle raster has 47. Each raster holds one repeated value,
  // which tells below which ones were kept and in what order.
  const std::vector<std::vector<std::uint8_t>> rasters = {
      std::vector<std::uint8_t>(4 * 3 * 4, 7), std::vector<std::uint8_t>(4 * 3 * 4 - 1, 9),
      std::vector<std::uint8_t>(4 * 3 * 4, 8)};
  const auto out = transform_mask_rasters(rasters, 4, 3, 90, false, false, std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  // The turn by 90 makes 4 × 3 into 3 × 4.
  EXPECT_EQ(out[0].width, 3u);
  EXPECT_EQ(out[0].rgba[0], 7);
  EXPECT_EQ(out[1].rgba[0], 8);
}

}  // namespace
}  // namespace zv::preview
