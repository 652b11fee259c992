#include "zelvio/local_masks/local_masks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "zelvio/local_masks/mask_commands.h"

namespace zv::local_masks {
namespace {

using gpu::BrushStroke;
using gpu::ColorPick;
using gpu::MaskKind;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4)
    px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  return px;
}

BrushStroke stroke(std::vector<float> pts, float r, float hardness = 0.5f, bool erase = false,
                   float tolerance = 0) {
  BrushStroke s;
  s.pts = std::move(pts);
  s.r = r;
  s.hardness = hardness;
  s.erase = erase;
  s.tolerance = tolerance;
  return s;
}

LocalMask mask_of(MaskKind kind, std::vector<BrushStroke> strokes, bool invert = false) {
  LocalMask m;
  m.kind = kind;
  m.strokes = std::move(strokes);
  m.invert = invert;
  return m;
}

int count_at_least(const std::vector<std::uint8_t>& plane, int v) {
  return int(std::count_if(plane.begin(), plane.end(), [&](std::uint8_t b) { return b >= v; }));
}

TEST(LabConversion, KnownColoursAndDiscMeans) {
  struct Case {
    std::uint8_t r, g, b;
    float l, a, bb;
  };
  const Case cases[] = {{255, 255, 255, 100.0f, 0.0f, 0.0f},
                        {0, 0, 0, 0.0f, 0.0f, 0.0f},
                        {255, 0, 0, 53.24f, 80.09f, 67.20f},
                        {0, 255, 0, 87.73f, -86.18f, 83.18f},
                        {128, 128, 128, 53.59f, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    const Lab lab = srgb8_to_lab(c.r, c.g, c.b);
    EXPECT_NEAR(lab.l, c.l, 0.05) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(lab.a, c.a, 0.1);
    EXPECT_NEAR(lab.b, c.bb, 0.1);
    // One conversion for both entries.
    const Lab lin = linear_rgb_to_lab(srgb_to_linear(c.r / 255.0f), srgb_to_linear(c.g / 255.0f),
                                      srgb_to_linear(c.b / 255.0f));
    EXPECT_EQ(lin.l, lab.l);
    EXPECT_EQ(lin.b, lab.b);
  }
  // Half red, half white: a disc straddling the border averages both; one beyond the image is
  // the neutral default.
  auto img = solid(10, 10, 255, 255, 255);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 5; ++x) img[(y * 10 + x) * 4 + 1] = img[(y * 10 + x) * 4 + 2] = 0;
  const Lab red = mean_lab_in_disc(img, 10, 10, 2, 5, 1);
  EXPECT_NEAR(red.a, srgb8_to_lab(255, 0, 0).a, 1e-3);
  const Lab mixed = mean_lab_in_disc(img, 10, 10, 0, 0, 1);  // (0,0) (1,0) (0,1) inside: all red
  EXPECT_NEAR(mixed.a, srgb8_to_lab(255, 0, 0).a, 1e-3);
  const Lab edge = mean_lab_in_disc(img, 10, 10, 5, 5, 1);  // 1 red, 4 white
  EXPECT_NEAR(edge.a, (srgb8_to_lab(255, 0, 0).a + 4 * srgb8_to_lab(255, 255, 255).a) / 5, 1e-3);
  const Lab outside = mean_lab_in_disc(img, 10, 10, 20, 5, 3);
  EXPECT_EQ(outside.l, 50.0f);
  EXPECT_EQ(outside.a, 0.0f);
}

TEST(Smoothing, RunningMeansMatchWindowedMeans) {
  std::mt19937 rng(4);
  const std::uint32_t w = 23, h = 17;
  std::vector<float> plane(w * h);
  for (auto& v : plane) v = float(rng() % 1000) / 999.0f;
  for (std::int64_t b : {1, 3, 40}) {
    std::vector<float> ours = plane, ref = plane, tmp(plane.size());
    smooth_plane(ours, w, h, b);
    // The definition: two rounds of a row pass then a column pass, each a mean over the values
    // within b that lie inside the plane.
    for (int round = 0; round < 2; ++round) {
      for (int pass = 0; pass < 2; ++pass) {
        for (std::int64_t y = 0; y < h; ++y)
          for (std::int64_t x = 0; x < w; ++x) {
            double s = 0;
            int n = 0;
            for (std::int64_t k = -b; k <= b; ++k) {
              const std::int64_t xx = pass == 0 ? x + k : x, yy = pass == 0 ? y : y + k;
              if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
              s += ref[std::size_t(yy * w + xx)], ++n;
            }
            tmp[std::size_t(y * w + x)] = float(s / n);
          }
        ref = tmp;
      }
    }
    for (std::size_t i = 0; i < plane.size(); ++i)
      ASSERT_NEAR(ours[i], ref[i], 1e-5) << b << " at " << i;
  }
}

TEST(Rasterize, MaskKindsStrokesAndInversion) {
  const std::uint32_t W = 100, H = 80;
  auto image = solid(W, H, 200, 40, 40);
  for (std::size_t y = 0; y < H; ++y)  // the right half is blue
    for (std::size_t x = 50; x < W; ++x)
      image[(y * W + x) * 4] = 40, image[(y * W + x) * 4 + 2] = 200;
  ColorPick red_pick;
  const Lab red = srgb8_to_lab(200, 40, 40);
  red_pick.l = red.l, red_pick.a = red.a, red_pick.b = red.b, red_pick.tolerance = 10,
  red_pick.feather = 5;

  // No strokes; a colour mask without pick or without image: empty, full when inverted.
  const auto empty = rasterize_local_mask(mask_of(MaskKind::brush, {}), W, H, image);
  EXPECT_EQ(count_at_least(empty, 1), 0);
  EXPECT_EQ(count_at_least(rasterize_local_mask(mask_of(MaskKind::brush, {}, true), W, H, {}), 255),
            int(W * H));
  LocalMask colour = mask_of(MaskKind::color, {stroke({0.5f, 0.5f}, 0.3f)});
  EXPECT_EQ(count_at_least(rasterize_local_mask(colour, W, H, image), 1), 0);
  colour.color = red_pick;
  EXPECT_EQ(count_at_least(rasterize_local_mask(colour, W, H, {}), 1), 0);
  colour.invert = true;
  EXPECT_EQ(count_at_least(rasterize_local_mask(colour, W, H, std::span(image).first(100)), 255),
            int(W * H));

  // The selection alone is the red half; an erase stroke takes a disc out of it; an ordinary
  // stroke limits it to the painted disc.
  LocalMask select = mask_of(MaskKind::color, {});
  select.color = red_pick;
  const auto half = rasterize_local_mask(select, W, H, image);
  EXPECT_EQ(half[40 * W + 10], 255);
  EXPECT_EQ(half[40 * W + 90], 0);
  select.strokes = {stroke({0.2f, 0.5f}, 0.1f, 0.9f, true)};
  const auto erased = rasterize_local_mask(select, W, H, image);
  EXPECT_EQ(erased[40 * W + 20], 0);
  EXPECT_EQ(erased[40 * W + 5], 255);
  select.strokes.push_back(stroke({0.35f, 0.5f}, 0.1f, 0.9f));
  const auto limited = rasterize_local_mask(select, W, H, image);
  EXPECT_EQ(limited[40 * W + 35], 255);
  EXPECT_EQ(limited[40 * W + 5], 0);
  EXPECT_EQ(limited[40 * W + 20], 0);  // the erase stroke still counts

  // One point: a disc of radius w = 0.1 × 80 = 8; hardness 1 is held at 0.99, a 1 % soft rim.
  const auto disc =
      rasterize_local_mask(mask_of(MaskKind::brush, {stroke({0.5f, 0.5f}, 0.1f, 1.0f)}), W, H, {});
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const float d = std::hypot(float(x) + 0.5f - 50, float(y) + 0.5f - 40) / 8.0f;
      const int v = disc[y * W + x];
      const int expected_max = d <= 0.99f ? 255 : d >= 1.0f ? 0 : 254;
      const int expected_min = d <= 0.99f ? 255 : 0;
      ASSERT_LE(v, expected_max) << x << "," << y;
      ASSERT_GE(v, expected_min) << x << "," << y;
    }

  // Tolerance 0.5 is colour-aware at distance 1: a disc on the red reaching into the blue
  // paints the red only.
  const auto aware = rasterize_local_mask(
      mask_of(MaskKind::brush, {stroke({0.45f, 0.5f}, 0.3f, 0.9f, false, 0.5f)}), W, H, image);
  EXPECT_EQ(aware[40 * W + 40], 255);
  EXPECT_EQ(aware[40 * W + 60], 0);

  // Outside the image: nothing; half outside: cut at the edge.
  EXPECT_EQ(count_at_least(rasterize_local_mask(
                               mask_of(MaskKind::brush, {stroke({1.5f, 0.5f}, 0.1f)}), W, H, {}),
                           1),
            0);
  const auto cut =
      rasterize_local_mask(mask_of(MaskKind::brush, {stroke({1.0f, 0.5f}, 0.1f, 0.9f)}), W, H, {});
  EXPECT_EQ(cut[40 * W + 99], 255);
  EXPECT_EQ(cut[40 * W + 80], 0);

  // Stored extremes: a non-finite radius paints nothing; non-finite points are dropped and the
  // others still paint; a huge finite radius covers the image.
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(
      count_at_least(
          rasterize_local_mask(mask_of(MaskKind::brush, {stroke({0.5f, 0.5f}, inf)}), W, H, {}), 1),
      0);
  EXPECT_EQ(count_at_least(rasterize_local_mask(
                               mask_of(MaskKind::brush, {stroke({0.5f, 0.5f}, nan)}), W, H, image),
                           1),
            0);
  const auto dropped = rasterize_local_mask(
      mask_of(MaskKind::brush, {stroke({nan, 0.5f, 0.5f, 0.5f, 0.7f, inf}, 0.1f, 1.0f)}), W, H, {});
  EXPECT_EQ(dropped, disc);
  EXPECT_EQ(
      count_at_least(rasterize_local_mask(
                         mask_of(MaskKind::brush, {stroke({0.5f, 0.5f}, 1e30f, 0.5f, false, 3)}), W,
                         H, solid(W, H, 9, 99, 199)),
                     255),
      int(W * H));
}

TEST(Rasterize, PackedAtAWorkingSizeAndSplit) {
  const std::uint32_t W = 64, H = 48;
  std::vector<LocalMask> masks;
  for (int k = 0; k < 5; ++k)
    masks.push_back(mask_of(MaskKind::brush, {stroke({0.15f + 0.17f * float(k), 0.5f}, 0.2f)}));
  const auto packed = rasterize_local_masks(masks, W, H, {}, 2048);
  ASSERT_EQ(packed.size(), 2u);
  for (std::size_t i = 0; i < W * H; ++i)
    ASSERT_EQ(packed[1][4 * i + 1] | packed[1][4 * i + 2] | packed[1][4 * i + 3], 0);
  const auto planes = split_mask_channels(packed, 0, 5);
  ASSERT_EQ(planes.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_EQ(planes[k], rasterize_local_mask(masks[k], W, H, {})) << k;
  EXPECT_EQ(split_mask_channels(packed, 3, 5)[1], planes[4]);

  // 1 × 5000 at a limit of 1024: rendered at 1 × 1024, enlarged back; the top half painted.
  const LocalMask top = mask_of(MaskKind::brush, {stroke({0.5f, 0.0f, 0.5f, 0.25f}, 100.0f, 0.9f)});
  const auto tall = rasterize_local_masks(std::span(&top, 1), 1, 5000, {}, 1024);
  ASSERT_EQ(tall.size(), 1u);
  ASSERT_EQ(tall[0].size(), 5000u * 4);
  EXPECT_EQ(tall[0][4 * 100], 255);
  EXPECT_EQ(tall[0][4 * 4900], 0);

  // A colour mask is rendered on the working image resampled from the given one.
  auto img = solid(400, 300, 10, 200, 10);
  LocalMask green = mask_of(MaskKind::color, {});
  ColorPick pick;
  const Lab g = srgb8_to_lab(10, 200, 10);
  pick.l = g.l, pick.a = g.a, pick.b = g.b, pick.tolerance = 5;
  green.color = pick;
  const auto full = rasterize_local_masks(std::span(&green, 1), 400, 300, img, 100);
  EXPECT_EQ(count_at_least(split_mask_channels(full, 0, 1)[0], 255), 400 * 300);
  EXPECT_EQ(
      count_at_least(split_mask_channels(
                         rasterize_local_masks(std::span(&green, 1), 400, 300, {}, 100), 0, 1)[0],
                     1),
      0);
}

TEST(MaskCommands, HslPresenceAndContour) {
  // A weight plane of zeros counts no pixel: eight zeros.
  const auto red = solid(8, 8, 255, 0, 0);
  const std::vector<std::uint8_t> zeros(64, 0);
  for (float v : hsl_band_presence(red, std::span<const std::uint8_t>(zeros))) EXPECT_EQ(v, 0.0f);
  const auto bands = hsl_band_presence(red, std::nullopt);
  EXPECT_NEAR(bands[0], 0.783, 0.001);
  EXPECT_NEAR(bands[1], 0.125, 0.001);
  EXPECT_NEAR(bands[7], 0.092, 0.001);

  // Contour of a 3 × 3 block in a 5 × 5 plane: the block's border yellow except the centre,
  // the ring around it dark; an all-inside plane is yellow only on the image border.
  std::vector<std::uint8_t> plane(25, 0);
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) plane[std::size_t(y * 5 + x)] = 200;
  const auto c = mask_contour_overlay(plane, 5, 5);
  auto alpha = [&](int x, int y) { return int(c[std::size_t(y * 5 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(2, 2), 0);
  EXPECT_EQ(alpha(1, 1), 255);
  EXPECT_EQ(c[(1 * 5 + 1) * 4 + 1], 204);
  EXPECT_EQ(alpha(0, 0), 150);
  EXPECT_EQ(alpha(4, 2), 150);
  const auto border = mask_contour_overlay(std::vector<std::uint8_t>(25, 128), 5, 5);
  EXPECT_EQ(border[(0 * 5 + 2) * 4 + 3], 255);
  EXPECT_EQ(border[(2 * 5 + 2) * 4 + 3], 0);
}

}  // namespace
}  // namespace zv::local_masks

namespace zv::local_masks {
namespace {

TEST(MaskProxyCache, DecodesOnceAndAgainWhenTheFileIsRewritten) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelvio-mask-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "proxy.png";
  auto write = [&](const char* colour) {
    ASSERT_EQ(
        std::system(
            ("convert -size 800x600 xc:'" + std::string(colour) + "' " + path.string()).c_str()),
        0);
  };
  write("#ff0000");
  const auto before = mask_proxy_decodes();
  auto a = load_mask_proxy(path);
  auto b = load_mask_proxy(path);
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error() : a.error());
  EXPECT_EQ(mask_proxy_decodes(), before + 1);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->width, 1024u);
  EXPECT_EQ((*a)->height, 768u);
  // Rewritten in place under the same name: decoded anew, the old image still valid for its
  // holder.
  write("#0000ff");
  auto c = load_mask_proxy(path);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(mask_proxy_decodes(), before + 2);
  EXPECT_EQ((*c)->rgba[2], 255);
  EXPECT_EQ((*a)->rgba[0], 255);
  auto missing = load_mask_proxy(dir / "absent.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "lecture de " + (dir / "absent.png").string() +
                                 " : No such file or directory (os error 2)");
  EXPECT_EQ(load_mask_proxy(path)->get(), c->get());  // a failed load leaves the cache as it was
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::local_masks
