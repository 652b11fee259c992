#include "zelvio/healing/healing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "zelvio/imaging/jpeg_encode.h"

namespace zv::healing {
namespace {

namespace fs = std::filesystem;

struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> px;
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &px[(std::size_t(y) * w + x) * 4]; }
};

// A smooth two-way gradient with alpha varying too, so that a changed alpha shows.
Image gradient(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = std::uint8_t(40 + x * 150 / w);
      p[1] = std::uint8_t(30 + y * 180 / h);
      p[2] = std::uint8_t(90 + (x + y) * 60 / (w + h));
      p[3] = std::uint8_t((x * 7 + y * 3) % 256);
    }
  return img;
}

Image noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (auto& v : img.px) v = std::uint8_t(rng());
  return img;
}

void draw_disc(Image& img, float cx, float cy, float radius, std::uint8_t v) {
  for (std::uint32_t y = 0; y < img.h; ++y)
    for (std::uint32_t x = 0; x < img.w; ++x)
      if (std::hypot(float(x) + 0.5f - cx, float(y) + 0.5f - cy) <= radius)
        img.at(x, y)[0] = img.at(x, y)[1] = img.at(x, y)[2] = v;
}

TEST(HealSpots, RemovesADarkDiscAndTouchesNothingElse) {
  Image clean = gradient(200, 150);
  Image img = clean;
  draw_disc(img, 100.5f, 75.5f, 9.0f, 5);
  const Image before = img;
  // Radius 12 px of the shorter side 150; the source lies 60 px to the left, on the gradient.
  const HealSpot spot{100.5f / 200, 75.5f / 150, 12.0f / 150, 40.5f / 200, 75.5f / 150};
  apply_heal_spots(img.px, 200, 150, std::span(&spot, 1));
  int worst = 0;
  for (std::uint32_t y = 0; y < 150; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      const float d = std::hypot(float(x) + 0.5f - 100.5f, float(y) + 0.5f - 75.5f);
      for (int c = 0; c < 4; ++c) {
        const int now = img.at(x, y)[c];
        if (d > 12.0f || c == 3) {
          ASSERT_EQ(now, before.px[(std::size_t(y) * 200 + x) * 4 + std::size_t(c)])
              << x << "," << y << " channel " << c;
        } else {
          worst = std::max(worst, std::abs(now - int(clean.at(x, y)[c])));
        }
      }
    }
  // The source is the same gradient shifted; the correction takes the difference out.
  EXPECT_LE(worst, 3);
}

// Cells changed by a spot, as (x, y) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> changed(const Image& a, const Image& b) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t y = 0; y < a.h; ++y)
    for (std::uint32_t x = 0; x < a.w; ++x)
      if (std::memcmp(&a.px[(std::size_t(y) * a.w + x) * 4], &b.px[(std::size_t(y) * a.w + x) * 4],
                      4) != 0)
        out.emplace_back(x, y);
  return out;
}

TEST(HealSpots, EdgesAndDegenerateInputs) {
  const Image pic = noise(64, 64, 3);
  const HealSpot spot{0.5f, 0.5f, 0.1f, 0.2f, 0.2f};
  // Too small, or a buffer one byte short: nothing changes.
  Image thin = noise(3, 100, 1);
  const auto thin_before = thin.px;
  apply_heal_spots(thin.px, 3, 100, std::span(&spot, 1));
  EXPECT_EQ(thin.px, thin_before);
  Image img = pic;
  apply_heal_spots(std::span(img.px).first(img.px.size() - 1), 64, 64, std::span(&spot, 1));
  EXPECT_EQ(img.px, pic.px);

  // r = 0 repairs a disc of radius 2 pixels.
  img = pic;
  const HealSpot tiny{32.0f / 64, 32.0f / 64, 0.0f, 10.0f / 64, 10.0f / 64};
  apply_heal_spots(img.px, 64, 64, std::span(&tiny, 1));
  const auto moved = changed(pic, img);
  EXPECT_GE(moved.size(), 9u);
  for (auto [x, y] : moved) EXPECT_LE(std::hypot(float(x) + 0.5f - 32, float(y) + 0.5f - 32), 2.0f);

  // Half outside the image: only pixels inside change, and nothing is read or written beyond.
  img = pic;
  const HealSpot edge{1.0f, 0.5f, 0.1f, 0.3f, 0.5f};
  apply_heal_spots(img.px, 64, 64, std::span(&edge, 1));
  const auto cut = changed(pic, img);
  EXPECT_FALSE(cut.empty());
  for (auto [x, y] : cut) EXPECT_LE(std::hypot(float(x) + 0.5f - 64, float(y) + 0.5f - 32), 6.4f);

  // Non-finite fields skip the spot (a stored 1e39 reads as infinite); a huge finite radius is
  // capped at the shorter side and still repairs inside the image only.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const HealSpot& bad :
       {HealSpot{inf, 0.5f, 0.1f, 0.2f, 0.2f}, HealSpot{0.5f, 0.5f, inf, 0.2f, 0.2f},
        HealSpot{0.5f, 0.5f, 0.1f, nan, 0.2f}, HealSpot{0.5f, 0.5f, 0.1f, 0.2f, -inf}}) {
    img = pic;
    apply_heal_spots(img.px, 64, 64, std::span(&bad, 1));
    EXPECT_EQ(img.px, pic.px);
    const HealSpot found = find_heal_source(pic.px, 64, 64, bad.x, bad.y, bad.r);
    if (!std::isfinite(bad.x) || !std::isfinite(bad.r)) {
      EXPECT_TRUE(found.sx == bad.x || (std::isnan(found.sx) && std::isnan(bad.x)));
    }
  }
  img = pic;
  const HealSpot huge{0.5f, 0.5f, 1e30f, 1e30f, -1e30f};
  apply_heal_spots(img.px, 64, 64, std::span(&huge, 1));
  for (std::size_t i = 3; i < img.px.size(); i += 4) ASSERT_EQ(img.px[i], pic.px[i]);
  EXPECT_NE(img.px, pic.px);
}

TEST(HealSpots, SourceBeyondTheEdgeRepeatsTheEdgePixels) {
  // The same repair, once with the source circle partly above the image and once on a copy
  // padded by repeating the edge pixels, where that circle lies inside: the same bytes.
  const Image pic = noise(64, 64, 9);
  const std::uint32_t pad = 16, pw = 96;
  Image padded{pw, pw, std::vector<std::uint8_t>(std::size_t(pw) * pw * 4)};
  for (std::uint32_t y = 0; y < pw; ++y)
    for (std::uint32_t x = 0; x < pw; ++x) {
      const auto sx = std::uint32_t(std::clamp<int>(int(x) - int(pad), 0, 63));
      const auto sy = std::uint32_t(std::clamp<int>(int(y) - int(pad), 0, 63));
      std::memcpy(padded.at(x, y), &pic.px[(std::size_t(sy) * 64 + sx) * 4], 4);
    }
  Image img = pic;
  const HealSpot spot{0.5f, 0.5f, 6.0f / 64, 0.25f, 2.0f / 64};
  apply_heal_spots(img.px, 64, 64, std::span(&spot, 1));
  const HealSpot spot_padded{0.5f, 0.5f, 6.0f / 96, (16.0f + pad) / 96, (2.0f + pad) / 96};
  apply_heal_spots(padded.px, pw, pw, std::span(&spot_padded, 1));
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      ASSERT_EQ(std::memcmp(img.at(x, y), padded.at(x + pad, y + pad), 4), 0) << x << "," << y;
  EXPECT_NE(img.px, pic.px);
}

TEST(HealSpots, LaterSpotsSeeEarlierRepairs) {
  const Image pic = noise(80, 80, 5);
  const HealSpot a{0.5f, 0.5f, 0.08f, 0.2f, 0.2f}, b{0.55f, 0.5f, 0.08f, 0.8f, 0.8f};
  Image ab = pic, ba = pic, stepwise = pic;
  const HealSpot both[] = {a, b}, reversed[] = {b, a};
  apply_heal_spots(ab.px, 80, 80, both);
  apply_heal_spots(ba.px, 80, 80, reversed);
  EXPECT_NE(ab.px, ba.px);
  apply_heal_spots(stepwise.px, 80, 80, std::span(&a, 1));
  apply_heal_spots(stepwise.px, 80, 80, std::span(&b, 1));
  EXPECT_EQ(ab.px, stepwise.px);
}

TEST(FindHealSource, FindsTheCopiedRingAndFollowsTheScanOrder) {
  // A copy of the area around the spot, 17 px right and 13 px up: its ring matches exactly.
  Image img = noise(120, 100, 11);
  const float fx = 60.0f, fy = 50.0f;
  for (int y = 38; y < 62; ++y)
    for (int x = 48; x < 72; ++x)
      std::memcpy(img.at(std::uint32_t(x + 17), std::uint32_t(y - 13)),
                  img.at(std::uint32_t(x), std::uint32_t(y)), 4);
  // ρ = 4 px: ring 4 < d ≤ 7, search ±24 by 1.
  const HealSpot found = find_heal_source(img.px, 120, 100, fx / 120, fy / 100, 4.0f / 100);
  EXPECT_FLOAT_EQ(found.sx, (fx + 17) / 120);
  EXPECT_FLOAT_EQ(found.sy, (fy - 13) / 100);
  EXPECT_FLOAT_EQ(found.x, fx / 120);
  EXPECT_FLOAT_EQ(found.r, 4.0f / 100);

  // On a uniform image every score is 0: the first offset of the scan that is far enough and
  // fits wins, and the refinement (search radius 60, grid 2) cannot replace it.
  Image flat{400, 400, std::vector<std::uint8_t>(400 * 400 * 4, 128)};
  struct Case {
    float x, y, r, sx, sy;
  };
  const Case cases[] = {
      // ρ 10, ring to 16, search 60: (−60, −60) is first.
      {0.5f, 0.5f, 10.0f / 400, 140.0f / 400, 140.0f / 400},
      // Near the top-left corner the outer circle must stay inside: (−24, −24) first.
      {0.1f, 0.1f, 10.0f / 400, 16.0f / 400, 16.0f / 400},
      // No outer circle of this size fits anywhere: source = target.
      {0.5f, 0.5f, 0.4f, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    const HealSpot s = find_heal_source(flat.px, 400, 400, c.x, c.y, c.r);
    EXPECT_FLOAT_EQ(s.sx, c.sx) << c.x << " " << c.r;
    EXPECT_FLOAT_EQ(s.sy, c.sy) << c.y << " " << c.r;
  }
  // Under 8 pixels on a side, or a buffer that does not fit: source = target.
  const Image narrow = noise(7, 100, 2);
  EXPECT_EQ(find_heal_source(narrow.px, 7, 100, 0.5f, 0.5f, 0.1f).sx, 0.5f);
  EXPECT_EQ(find_heal_source(std::span(flat.px).first(100), 400, 400, 0.3f, 0.5f, 0.01f).sx, 0.3f);
}

class LoadSource : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvio-healing-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoadSource, ChoosesTheDecoderByExtensionAndKeepsItsMessages) {
  std::vector<std::uint8_t> rgb(48 * 32 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 5);
  const fs::path jpg = dir_ / "photo.JPG";
  ASSERT_TRUE(imaging::write_file_bytes(jpg, *imaging::encode_jpeg(rgb, 48, 32, 90)).ok());
  auto img = load_source_image(jpg);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 48u);
  EXPECT_EQ(img->height, 32u);
  ASSERT_EQ(img->rgba.size(), 48u * 32 * 4);
  EXPECT_EQ(img->rgba[3], 255);

  const fs::path png = dir_ / "photo.png";
  ASSERT_EQ(std::system(("convert " + jpg.string() + " " + png.string()).c_str()), 0);
  const fs::path heic = dir_ / "photo.heic";
  ASSERT_EQ(
      std::system(
          ("heif-enc -q 90 " + png.string() + " -o " + heic.string() + " >/dev/null").c_str()),
      0);
  auto decoded = load_source_image(heic);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 48u);
  auto from_png = load_source_image(png);
  ASSERT_TRUE(from_png.ok()) << from_png.error();
  EXPECT_EQ(from_png->rgba.size(), 48u * 32 * 4);

  // The switch set, even to an empty text: HEIF gives the codec-missing message, JPEG decodes.
  ::setenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING", "", 1);
  auto missing = load_source_image(heic);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Le codec HEIF/HEVC n'est pas installé sur ce poste.", 0), 0u);
  EXPECT_TRUE(load_source_image(jpg).ok());

  const fs::path broken = dir_ / "broken.jpeg";
  std::ofstream(broken) << "not a jpeg at all";
  auto bad = load_source_image(broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("décodage JPEG " + broken.string() + ": ", 0), 0u) << bad.error();
  auto absent = load_source_image(dir_ / "absent.jpg");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "lecture " + (dir_ / "absent.jpg").string() +
                                ": No such file or directory (os error 2)");
  auto other = load_source_image(dir_ / "absent.png");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().rfind("chargement " + (dir_ / "absent.png").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace zv::healing
