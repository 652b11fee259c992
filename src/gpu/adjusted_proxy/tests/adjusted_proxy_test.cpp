/*
 * Checks the adjusted-proxy render at three levels: the CPU pixel steps on small buffers, the
 * decisions and parameter block behind the GPU step, and whole runs from a source file to a proxy
 * and a thumbnail on disk. What ties them together is that no slider may act twice: the values the
 * CPU handles are zero in the GPU block, and the CPU steps follow the GPU's. Input pictures come
 * from a fixed seed, so pixels and encoded bytes can be compared exactly. Failures of the GPU
 * stage are produced by callables passed in by the test and need no device; the comparison of the
 * two roads needs a working one and is skipped without it.
 */
#include "zelvio/gpu/adjusted_proxy/adjusted_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "adjusted_proxy_detail.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/resample.h"

// The software Vulkan driver keeps allocations of its own until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace zv::gpu {
namespace {

namespace fs = std::filesystem;
using detail::to_byte;

// Smooth gradients, hard-edged blocks and noise.
imaging::RgbImage test_picture(std::uint32_t w, std::uint32_t h, unsigned seed = 7) {
  // A fixed seed, and plain modulo below instead of a library distribution, give the same noise on
  // every call, so a test can build the picture twice and expect equal pixels.
  std::mt19937 rng(seed);
  // Widened before the multiplication, since w * h * 3 in 32 bits could wrap for large sizes.
  imaging::RgbImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgb[(std::size_t(y) * w + x) * 3];
      // Cells of 29 × 17 pixels, every third one along a row or column being a block. Pixel (0, 0)
      // gives (0 + 0) % 3 = 0 and is a block with red 240; pixel (29, 0) gives 1 and belongs to
      // the gradient.
      const bool block = ((x / 29) + (y / 17)) % 3 == 0;
      p[0] = std::uint8_t(block ? 240 : x * 255 / w);
      p[1] = std::uint8_t(block ? 20 : y * 255 / h);
      // The first term reaches at most 255 / 2 = 127 and the noise 63, so the sum ends at 190 and
      // never wraps in the byte.
      p[2] = std::uint8_t((x * 5 + y * 3) % 256 / 2 + rng() % 64);
    }
  return img;
}

std::vector<std::uint8_t> flat(std::size_t pixels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i < pixels; ++i) v.insert(v.end(), {r, g, b});
  return v;
}

// Relies on the default member values meaning "no change"; the first case of
// WhatCountsAsSomethingToApply holds them to that.
ProxyAdjustments neutral() { return {}; }

ToneTable identity() {
  ToneTable t;
  for (int i = 0; i < 256; ++i) t[std::size_t(i)] = std::uint8_t(i);
  return t;
}

std::vector<ProxyCurvePoint> diagonal() { return {{0, 0}, {255, 255}}; }

ProxyCurves identity_curves() { return {diagonal(), diagonal(), diagonal(), diagonal()}; }

TEST(CpuAdjustments, ToneTable) {
  ToneTable plus25;
  // Brightness 10 stands for 25 levels; from input 230 on the sum is held at 255.
  for (int i = 0; i < 256; ++i) plus25[std::size_t(i)] = std::uint8_t(std::min(i + 25, 255));
  EXPECT_EQ(detail::tone_table(0, 0, 1), identity());
  EXPECT_EQ(detail::tone_table(10, 0, 1), plus25);  // bri = 25
  ToneTable grey;
  grey.fill(128);
  EXPECT_EQ(detail::tone_table(0, -100, 1), grey);
  // The contrast step has to come last for this to hold: at contrast −100 everything lands on 128,
  // whereas a gamma of 3 applied afterwards would lift 128 to about 202 and a brightness of −40
  // would take 100 levels off.
  EXPECT_EQ(detail::tone_table(-40, -100, 3), grey);
  // Gamma at or below zero counts as 0.1: e = 10 darkens everything but the top.
  const ToneTable g01 = detail::tone_table(0, 0, 0.1f);
  EXPECT_EQ(detail::tone_table(0, 0, 0), g01);
  EXPECT_EQ(detail::tone_table(0, 0, -3), g01);
  // (128/255)^10 × 255 is about 0.26, which becomes 0.
  EXPECT_EQ(g01[128], 0);
  EXPECT_EQ(g01[250], 209);  // (250/255)^10 × 255 = 209.2
  EXPECT_EQ(g01[255], 255);
  // Contrast 100 doubles the distance from 128, clamped.
  const ToneTable c100 = detail::tone_table(0, 100, 1);
  // 128 + 2 × (100 − 128) = 72; in the same way 200 gives 272 and 20 gives −88, which are cut to
  // 255 and 0.
  EXPECT_EQ(c100[100], 72);
  EXPECT_EQ(c100[200], 255);
  EXPECT_EQ(c100[20], 0);
}

TEST(CpuAdjustments, ByteConversionTruncatesAndSaturates) {
  // Converting NaN or an out-of-range float to an integer type is undefined in C++, so these
  // inputs have to be settled before the cast. NaN fails every ordered comparison and needs a
  // defined result of its own, here 0.
  const std::pair<float, int> cases[] = {{12.99f, 12}, {-0.5f, 0}, {-3e9f, 0},     {255.9f, 255},
                                         {3e9f, 255},  {NAN, 0},   {INFINITY, 255}};
  for (const auto& [v, want] : cases) EXPECT_EQ(to_byte(v), want) << v;
}

TEST(CpuAdjustments, BuffersThroughTheToneAndSaturationSteps) {
  // Takes the pixels by value and treats them as an image one row high, so each expectation can be
  // written as a short list of RGB triples.
  auto run = [](std::vector<std::uint8_t> px, ProxyAdjustments a) {
    apply_cpu_adjustments(px, std::uint32_t(px.size() / 3), 1, a);
    return px;
  };
  const imaging::RgbImage pic = test_picture(40, 30);
  std::vector<std::uint8_t> same = pic.rgb;
  apply_cpu_adjustments(same, 40, 30, neutral());
  // Exact equality: a neutral pass may not cost even one level of rounding.
  EXPECT_EQ(same, pic.rgb);
  ProxyAdjustments with_identity_curves;
  // Curves that are present but change nothing must behave like absent ones. Sending the pixels
  // through a luminance ratio could already shift some of them by a level.
  with_identity_curves.curves = identity_curves();
  same = pic.rgb;
  apply_cpu_adjustments(same, 40, 30, with_identity_curves);
  EXPECT_EQ(same, pic.rgb);

  ProxyAdjustments bright;
  bright.brightness = 10;
  EXPECT_EQ(run({0, 100, 250}, bright), (std::vector<std::uint8_t>{25, 125, 255}));
  // Saturation −100: every channel becomes the weighted luminance, truncated.
  ProxyAdjustments grey;
  grey.saturation = -100;
  // The expected values fit the weights 0.299, 0.587 and 0.114: 59.8 + 58.7 + 5.7 = 124.2 for the
  // first pixel, 18.15 for the second and 76.2 for pure red.
  EXPECT_EQ(run({200, 100, 50, 10, 20, 30, 255, 0, 0}, grey),
            (std::vector<std::uint8_t>{124, 124, 124, 18, 18, 18, 76, 76, 76}));
  // Saturation +100 pushes channels away from the luminance (of the looked-up values).
  ProxyAdjustments vivid;
  vivid.saturation = 100;
  vivid.brightness = 10;
  // (125, 125, 75) has lum 119.3: 2 × 125 − 119.3 = 130.7, 2 × 75 − 119.3 = 30.7.
  EXPECT_EQ(run({100, 100, 50}, vivid), (std::vector<std::uint8_t>{130, 130, 30}));
}

TEST(CpuAdjustments, HighlightsAndShadows) {
  // The expected radii agree with a hundredth of the shorter side, held between 3 and 15: 200
  // gives 2 and is raised to 3, 1400 gives 14, and 1600 gives 16 and is cut to 15.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> radii[] = {
      {{300, 200}, 3}, {{800, 600}, 6},    {{2000, 1600}, 15},
      {{100, 90}, 3},  {{1500, 1400}, 14}, {{9000, 6000}, 15}};
  for (const auto& [size, r] : radii)
    EXPECT_EQ(detail::highlight_shadow_radius(size.first, size.second), r)
        << size.first << "x" << size.second;

  // A flat area has no variance: the gain is the target's own, here T = 0.5 at L = 0.902.
  ProxyAdjustments high;
  high.highlights = 100;
  std::vector<std::uint8_t> px = flat(60 * 40, 230, 230, 230);
  apply_cpu_adjustments(px, 60, 40, high);
  // The gain is 0.5 / 0.902 = 0.554, and 230 times that is about 127.5, truncated to 127.
  EXPECT_EQ(px, flat(60 * 40, 127, 127, 127));

  // Out-of-range sliders hit the gain's limits and stay there.
  auto gain_of = [](const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                    float hi,
                    float sh) { return detail::highlight_shadow_gain(rgb, w, h, hi, sh); };
  // Compared exactly because a clamped gain is the limit itself, and both 2 and 0.5 are exact
  // floats.
  for (float k : gain_of(flat(50 * 30, 25, 25, 25), 50, 30, 0, 400)) ASSERT_EQ(k, 2.0f);
  for (float k : gain_of(flat(50 * 30, 230, 230, 230), 50, 30, 400, 0)) ASSERT_EQ(k, 0.5f);
  const imaging::RgbImage pic = test_picture(120, 90);
  for (const auto& [hi, sh] :
       {std::pair(400.0f, -400.0f), std::pair(-400.0f, 400.0f), std::pair(100.0f, 100.0f)}) {
    const auto gain = gain_of(pic.rgb, 120, 90, hi, sh);
    // One gain per pixel, not per channel, so the three channels of a pixel scale together and
    // keep their proportions.
    ASSERT_EQ(gain.size(), 120u * 90u);
    // Written as two comparisons in one condition so that a NaN fails as well.
    for (float k : gain) ASSERT_TRUE(k >= 0.5f && k <= 2.0f) << k << " at " << hi << "/" << sh;
  }
  // Only the shadows lift: a dark pixel gets lighter, a bright one keeps about its value.
  ProxyAdjustments lift;
  lift.shadows = 100;
  std::vector<std::uint8_t> two = flat(30 * 20, 40, 40, 40);
  apply_cpu_adjustments(two, 30, 20, lift);
  // Going from 40 to above 60 takes a gain of more than 1.5; the upper limit of 2 would give 80.
  EXPECT_GT(two[0], 60);
}

TEST(CpuAdjustments, CurveTables) {
  ToneTable seventy_seven;
  seventy_seven.fill(77);
  // A single point gives a constant table of its y value; its x does not matter.
  EXPECT_EQ(build_curve_lut({{10, 77}}), seventy_seven);
  // No points at all give the identity table, yet curves_are_identity below says false for an
  // empty list: the table is harmless, but the shortcut is not taken.
  EXPECT_EQ(build_curve_lut({}), identity());
  EXPECT_EQ(build_curve_lut(diagonal()), identity());
  // Ends that miss the corners by 0.05 still count as the diagonal, so small rounding in the
  // caller's coordinates does not alter pixels.
  EXPECT_EQ(build_curve_lut({{0.05f, -0.05f}, {254.95f, 255.05f}}), identity());

  const ToneTable s = build_curve_lut({{0, 0}, {128, 200}, {255, 255}});
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[255], 255);
  EXPECT_NEAR(s[128], 200, 1);
  // The table may not fall anywhere between rising points, which rules out an interpolation that
  // overshoots around the steep part near 128.
  for (int i = 1; i < 256; ++i) ASSERT_LE(s[std::size_t(i - 1)], s[std::size_t(i)]) << i;
  // Before the first point and past the last: the end values.
  const ToneTable clipped = build_curve_lut({{50, 30}, {200, 220}});
  EXPECT_EQ(clipped[0], 30);
  EXPECT_EQ(clipped[49], 30);
  EXPECT_EQ(clipped[201], 220);
  EXPECT_EQ(clipped[255], 220);

  struct Case {
    ProxyCurves curves;
    bool identity;
  };
  // The test for identity looks at the points, not at the resulting table. Each channel needs
  // exactly the two corner points: offsets of 0.09 pass, 0.2 does not, and neither an empty list
  // nor a third point lying on the diagonal is accepted.
  const Case cases[] = {
      {identity_curves(), true},
      {{diagonal(), diagonal(), diagonal(), {{0.09f, 0.09f}, {255.09f, 254.91f}}}, true},
      {{diagonal(), {}, diagonal(), diagonal()}, false},
      {{diagonal(), diagonal(), {{0.2f, 0}, {255, 255}}, diagonal()}, false},
      {{{{0, 0}, {128, 128}, {255, 255}}, diagonal(), diagonal(), diagonal()}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(curves_are_identity(cases[i].curves), cases[i].identity) << i;
}

TEST(CpuAdjustments, CurvesOnPixels) {
  // A luma curve alone: a black pixel takes the table's value at 0 on all three channels,
  // other pixels are scaled by the ratio of the new luminance to the old.
  ProxyAdjustments luma;
  // The curves are optional and have to be assigned before a member is reached through the arrow;
  // starting from identity leaves luma as the one curve that acts.
  luma.curves = identity_curves();
  luma.curves->luma = {{0, 50}, {255, 255}};
  const ToneTable tl = build_curve_lut(luma.curves->luma);
  std::vector<std::uint8_t> px = {0, 0, 0, 100, 100, 100};
  apply_cpu_adjustments(px, 2, 1, luma);
  // Black has luminance 0, so the ratio of new to old cannot be formed, and the table value is
  // written directly.
  EXPECT_EQ(px[0], tl[0]);
  EXPECT_EQ(px[0], 50);
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 3),
            (std::vector<std::uint8_t>{50, 50, 50}));
  // Grey 100 is multiplied by about tl[100] / 100; float rounding followed by truncation may lose
  // one level, hence the tolerance.
  EXPECT_NEAR(px[3], tl[100], 1);
  EXPECT_EQ(px[3], px[4]);

  // A red curve alone maps red through its table; green and blue keep theirs.
  ProxyAdjustments red;
  red.curves = identity_curves();
  red.curves->red = {{0, 0}, {255, 128}};
  std::vector<std::uint8_t> rgb = {200, 90, 30};
  apply_cpu_adjustments(rgb, 1, 1, red);
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{build_curve_lut(red.curves->red)[200], 90, 30}));
  // Half-height red: 200 × 128 / 255 = 100.4.
  EXPECT_NEAR(rgb[0], 100, 1);
}

TEST(BoxBlur, ClippedWindowMeans) {
  const std::vector<float> constant(7 * 5, 0.3f);
  // Radius 9 is larger than both sides, so each window is clipped to the whole 7 × 5 plane. Sums
  // of 0.3 round, so the comparison allows a few units in the last place.
  for (std::uint32_t r : {0u, 1u, 2u, 9u})
    for (float v : box_blur_plane(constant, 7, 5, r)) ASSERT_FLOAT_EQ(v, 0.3f) << r;

  auto row = [](std::vector<float> v, std::uint32_t r) {
    // With a height of 1 the vertical pass averages a single row and changes nothing, which leaves
    // the horizontal pass to be seen alone.
    return box_blur_plane(v, std::uint32_t(v.size()), 1, r);
  };
  EXPECT_EQ(row({0, 0, 3, 0, 0}, 1), (std::vector<float>{0, 1, 1, 1, 0}));
  // At the border the window holds fewer samples, and the mean is over those alone.
  EXPECT_EQ(row({3, 0, 0, 0, 0}, 1), (std::vector<float>{1.5f, 1, 0, 0, 0}));
  EXPECT_EQ(row({4, 0, 0, 0}, 0), (std::vector<float>{4, 0, 0, 0}));
  // Both passes: a single sample spreads over its (2r + 1)² square.
  std::vector<float> dot(5 * 5, 0.0f);
  // Index 12 is the centre, row 2 column 2. The horizontal pass turns the 9 into three 3s, and the
  // vertical pass turns each of those into three 1s.
  dot[12] = 9;
  const auto spread = box_blur_plane(dot, 5, 5, 1);
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      EXPECT_FLOAT_EQ(spread[y * 5 + x], (x >= 1 && x <= 3 && y >= 1 && y <= 3) ? 1.0f : 0.0f)
          << x << "," << y;
}

TEST(AdjustedRender, WhatCountsAsSomethingToApply) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(ProxyAdjustments&);
    bool applies;
  };
  // White point, black point and vignette shape do not trigger a render by themselves, although
  // gpu_block does carry the two points. Gamma and exposure have a dead zone around neutral, and
  // grain counts only when positive. An empty curve list applies because it is not recognised as
  // identity.
  const Case cases[] = {
      {"neutral", [](ProxyAdjustments&) {}, false},
      {"white point only", [](ProxyAdjustments& a) { a.white_point = 50; }, false},
      {"black point only", [](ProxyAdjustments& a) { a.black_point = -50; }, false},
      {"vignette shape only", [](ProxyAdjustments& a) { a.vignette_size = 10; }, false},
      {"negative grain", [](ProxyAdjustments& a) { a.grain_amount = -5; }, false},
      {"grain", [](ProxyAdjustments& a) { a.grain_amount = 5; }, true},
      {"gamma within 0.01", [](ProxyAdjustments& a) { a.gamma = 1.005f; }, false},
      {"gamma", [](ProxyAdjustments& a) { a.gamma = 1.2f; }, true},
      {"tiny exposure", [](ProxyAdjustments& a) { a.exposure = 0.005f; }, false},
      {"exposure", [](ProxyAdjustments& a) { a.exposure = -0.5f; }, true},
      {"vignette", [](ProxyAdjustments& a) { a.vignette_amount = -20; }, true},
      {"identity curves", [](ProxyAdjustments& a) { a.curves = identity_curves(); }, false},
      {"empty curve list", [](ProxyAdjustments& a) { a.curves = ProxyCurves{}; }, true},
  };
  for (const auto& c : cases) {
    ProxyAdjustments a;
    c.set(a);
    EXPECT_EQ(detail::has_adjustments(a), c.applies) << c.what;
  }
}

TEST(AdjustedRender, GpuBlockCarriesOnlyWhatTheCpuCannotDo) {
  ProxyAdjustments a;
  a.brightness = 20;
  a.contrast = 30;
  a.saturation = -40;
  a.highlights = 50;
  a.shadows = 60;
  a.gamma = 2;
  // Set to a strong curve on purpose, so that any leak of the caller's points into the GPU block
  // shows up below.
  a.curves = ProxyCurves{{{0, 40}, {255, 200}}, {}, {}, {}};
  a.exposure = 2;
  a.temperature = 25;
  a.tint = -10;
  a.vibrance = 30;
  a.white_point = 20;
  a.black_point = -10;
  a.vignette_amount = -50;
  a.grain_amount = 40;
  a.grain_size = 10;
  const gpu::AllAdjustments block = detail::gpu_block(a);
  // Refers into `block`, so the second gpu_block call further down, which returns a new object,
  // does not affect the values read through it.
  const gpu::GlobalAdjustments& g = block.global;
  // These belong to the CPU steps that follow. A non-zero value here would apply the slider a
  // second time.
  EXPECT_EQ(std::vector<float>({g.brightness, g.contrast, g.saturation, g.highlights, g.shadows,
                                g.centre, g.curves_mode}),
            std::vector<float>(7, 0.0f));
  // The sliders are rescaled for the shader by different divisors: exposure by 4 (2 gives 0.5),
  // temperature and tint by 50 (25 gives 0.5, −10 gives −0.2), the others checked here by 100.
  EXPECT_FLOAT_EQ(g.exposure, 0.5f);
  EXPECT_FLOAT_EQ(g.temperature, 0.5f);
  EXPECT_FLOAT_EQ(g.tint, -0.2f);
  EXPECT_FLOAT_EQ(g.vibrance, 0.3f);
  EXPECT_FLOAT_EQ(g.whites, 0.2f);
  EXPECT_FLOAT_EQ(g.blacks, -0.1f);
  EXPECT_FLOAT_EQ(g.vignette_amount, -0.5f);
  EXPECT_FLOAT_EQ(g.vignette_midpoint, 0.5f);
  EXPECT_FLOAT_EQ(g.grain_amount, 0.4f);
  EXPECT_FLOAT_EQ(g.grain_size, 1.0f);  // 10 / 100 × 5 is raised to 1
  a.grain_size = 60;
  // Above the floor the size follows the slider: 60 / 100 × 5 = 3.
  EXPECT_FLOAT_EQ(detail::gpu_block(a).global.grain_size, 3.0f);
  // The shader's default curve, whatever the caller's curves: they run on the CPU afterwards.
  for (const auto* c : {g.luma_curve, g.red_curve, g.green_curve, g.blue_curve}) {
    EXPECT_EQ(std::vector<float>({c[0].x, c[0].y, c[1].x, c[1].y}),
              std::vector<float>({0, 0, 255, 255}));
  }
  // The counts need their own check, since the loop above reads just the first two points of each
  // curve and would not notice extra ones.
  EXPECT_EQ(
      std::vector<std::uint32_t>({g.luma_curve_count, g.red_curve_count, g.green_curve_count,
                                  g.blue_curve_count, block.mask_count, block.mask_atlas_cols}),
      std::vector<std::uint32_t>({2, 2, 2, 2, 0, 1}));
  EXPECT_EQ(g.wb_matrix.at(1, 1), 1.0f);
  EXPECT_EQ(g.negative_green_balance, 1.0f);
}

TEST(AdjustedRender, GpuStageKeepsThePixelsOnEveryFailure) {
  const imaging::RgbImage pic = test_picture(16, 8);
  // A render that succeeds with output of the right size; inverting makes it obvious whether the
  // result was written back.
  auto inverted = [](std::span<const std::uint8_t> px, std::uint32_t, std::uint32_t,
                     const gpu::AllAdjustments&) -> gpu::GpuResult<gpu::ProcessOutput> {
    gpu::ProcessOutput out;
    for (std::uint8_t v : px) out.pixels.push_back(std::uint8_t(255 - v));
    return out;
  };
  struct Failing {
    const char* line;
    detail::GpuRender render;
  };
  const Failing failing[] = {
      {"[GPU] Erreur: Mémoire GPU insuffisante: plus de place, fallback CPU\n",
       [](auto, auto, auto, const auto&) -> gpu::GpuResult<gpu::ProcessOutput> {
         return gpu::GpuError::out_of_memory("plus de place");
       }},
      {"[GPU] Panic attrapé, fallback CPU (driver instable?)\n",
       [](auto, auto, auto, const auto&) -> gpu::GpuResult<gpu::ProcessOutput> {
         throw std::runtime_error("device lost");
       }},
      {"[GPU] Panic attrapé, fallback CPU (driver instable?)\n",
       [](auto, auto, auto, const auto&) -> gpu::GpuResult<gpu::ProcessOutput> { throw 42; }},
      {"[GPU] Taille résultat incorrecte: 381 vs 384\n",
       [](auto px, auto, auto, const auto&) -> gpu::GpuResult<gpu::ProcessOutput> {
         // 16 × 8 × 3 = 384 bytes are expected and 381 come back, so the length has to be compared
         // before the image is overwritten.
         return gpu::ProcessOutput{std::vector<std::uint8_t>(px.size() - 3), std::nullopt};
       }},
  };
  for (const auto& [line, render] : failing) {
    // A fresh copy for each case, so that pixels damaged by one failure cannot hide or cause
    // another.
    imaging::RgbImage img = pic;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detail::run_gpu_stage(img, gpu::AllAdjustments{}, render)) << line;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(img.rgb, pic.rgb) << line;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The success line must be missing exactly when the render itself failed. Both sides are true
    // for the error and the two exceptions, and both false for the wrong size, where the render
    // did return and only its result is rejected.
    EXPECT_EQ(out.find("Traitement réussi") == std::string::npos,
              std::string(line).find("Taille") == std::string::npos)
        << out;
  }
  imaging::RgbImage img = pic;
  EXPECT_TRUE(detail::run_gpu_stage(img, gpu::AllAdjustments{}, inverted));
  // Pixel (0, 0) lies in a block with red 240, so 15 is expected.
  EXPECT_EQ(img.rgb[0], 255 - pic.rgb[0]);
}

// Gives each test an empty directory of its own and removes it afterwards. The name holds the
// process id and the test name, so test processes running side by side do not share files.
class AdjustedProxyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvio-adjusted-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same process id; several tests check that
    // a file does not exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A JPEG written by the application's own encoder.
  fs::path jpeg(const std::string& name, std::uint32_t w, std::uint32_t h) {
    const fs::path p = dir_ / name;
    auto bytes = imaging::encode_jpeg(test_picture(w, h).rgb, w, h, 95);
    EXPECT_TRUE(bytes.ok());
    EXPECT_TRUE(imaging::write_file_bytes(p, *bytes).ok());
    return p;
  }

  // Reads the raw bytes without skipping whitespace or translating line ends. A file that cannot
  // be opened gives an empty vector, which then fails the comparison with encoded data.
  static std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  static std::pair<std::uint32_t, std::uint32_t> size_of(const fs::path& p) {
    auto d = imaging::read_image_dimensions(p);
    EXPECT_TRUE(d.ok()) << d.error();
    // A failed read yields 0 × 0, so the caller's size check fails too instead of reading a
    // missing value.
    return d.ok() ? *d : std::pair(0u, 0u);
  }

  fs::path dir_;
};

TEST_F(AdjustedProxyFiles, NeutralValuesGiveThePlainTurnedAndResizedSource) {
  const fs::path src = jpeg("portrait.jpg", 320, 240);
  // One quality on each side of the thumbnail's ceiling: 92 is lowered to 85, 60 is kept.
  for (std::uint8_t quality : {std::uint8_t(92), std::uint8_t(60)}) {
    testing::internal::CaptureStdout();
    auto r = generate_adjusted_proxy(src, dir_ / "p.jpg", dir_ / "t.jpg", neutral(), 6, 200, 100,
                                     quality);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    // Orientation 6 swaps 320 × 240 to 240 × 320 before the limit applies; 200 on the long side
    // then gives 240 × 200 / 320 = 150. The thumbnail halves that to 75 × 100.
    EXPECT_EQ(std::tuple(r->width, r->height, r->gpu_used), std::tuple(150u, 200u, false));
    EXPECT_NE(out.find("[GPU] Aucun ajustement à appliquer, skip\n"), std::string::npos) << out;
    // The device is left at its default here, so this shows that neutral values return before a
    // GPU processor is even set up.
    EXPECT_EQ(out.find("[GPU] Processeur"), std::string::npos) << out;
    EXPECT_NE(out.find("[ImageProcessing] Décodage 240x320: "), std::string::npos) << out;
    EXPECT_NE(out.find("[ImageProcessing] Proxy 150x200: "), std::string::npos) << out;
    EXPECT_NE(out.find("[ImageProcessing] Thumb 75x100: "), std::string::npos) << out;
    EXPECT_NE(out.find("(GPU: false)\n"), std::string::npos) << out;

    // The same road by hand: decode, quarter turn, Catmull-Rom, the proxy at the quality and
    // the thumbnail from the proxy pixels at min(quality, 85).
    auto decoded = imaging::decode_source_image(src, nullptr, true);
    ASSERT_TRUE(decoded.ok());
    // Moves the pixels out; `decoded` must not be used after this.
    const imaging::RgbImage up = imaging::apply_orientation(std::move(*decoded), 6);
    auto proxy = imaging::resize_rgb8(up.rgb, up.width, up.height, 150, 200,
                                      imaging::ResizeFilter::CatmullRom);
    ASSERT_TRUE(proxy.ok());
    // Comparing whole files pins the pixels, the encoder settings and the quality at once, and
    // depends on the encoder giving equal bytes for equal input.
    EXPECT_EQ(bytes_of(dir_ / "p.jpg"), *imaging::encode_jpeg(*proxy, 150, 200, quality));
    auto thumb = imaging::resize_rgb8(*proxy, 150, 200, 75, 100, imaging::ResizeFilter::CatmullRom);
    ASSERT_TRUE(thumb.ok());
    const std::uint8_t thumb_quality = std::min<std::uint8_t>(quality, 85);
    EXPECT_EQ(bytes_of(dir_ / "t.jpg"), *imaging::encode_jpeg(*thumb, 75, 100, thumb_quality));
    // Guards the comparison above against passing by accident: the thumbnail must differ from one
    // encoded at the uncapped 92, or, for quality 60, from one encoded at the ceiling itself.
    EXPECT_NE(bytes_of(dir_ / "t.jpg"),
              *imaging::encode_jpeg(*thumb, 75, 100, quality == 92 ? 92 : 85));
  }
}

TEST_F(AdjustedProxyFiles, LargeSourceFitsTheLimitsAndFailuresAreReported) {
  // 3000 × 2000 keeps the 3:2 of a 6000 × 4000 camera frame at a quarter of the pixels.
  const fs::path src = jpeg("big.jpg", 3000, 2000);
  auto r = generate_adjusted_proxy(src, dir_ / "p.jpg", dir_ / "t.jpg", neutral(), 1, 2560, 300, 92,
                                   AdjustedRenderDevice::CpuOnly);
  ASSERT_TRUE(r.ok()) << r.error();
  // 2000 × 2560 / 3000 = 1706.67 is rounded to 1707, not truncated.
  EXPECT_EQ(std::pair(r->width, r->height), std::pair(2560u, 1707u));
  EXPECT_EQ(size_of(dir_ / "p.jpg"), std::pair(2560u, 1707u));
  // 1707 × 300 / 2560 = 200.04, so taking the thumbnail from the rounded proxy still gives 200.
  EXPECT_EQ(size_of(dir_ / "t.jpg"), std::pair(300u, 200u));

  auto missing = generate_adjusted_proxy(dir_ / "absent.jpg", dir_ / "p2.jpg", dir_ / "t2.jpg",
                                         neutral(), 1, 2560, 300, 92);
  ASSERT_FALSE(missing.ok());
  // The source is read before any output is opened, so a failed decode leaves no empty proxy
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "p2.jpg"));
  // The proxy is written before the thumbnail fails, and stays.
  auto no_thumb = generate_adjusted_proxy(src, dir_ / "p3.jpg", dir_ / "none" / "t3.jpg", neutral(),
                                          1, 400, 300, 92);
  ASSERT_FALSE(no_thumb.ok());
  // The full text is compared, including the system's error number, so callers see it unchanged.
  // The missing folder "none" is not created for them.
  EXPECT_EQ(no_thumb.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir_ / "p3.jpg"));
}

TEST_F(AdjustedProxyFiles, RawSourceIsTurnedUprightByThePhotosOrientation) {
  ::setenv("ZELVIO_RAW_DECODER_EXE", ZELVIO_TEST_RAW_DECODER, 1);
  const fs::path dng = dir_ / "shot.dng";
  // Left half lit, right half black; the file itself says 6 as well.
  std::ofstream(dir_ / "make.py")
      << "import sys, numpy\nsys.path.insert(0, sys.argv[1])\nimport dng_fixtures as d\n"
         "rgb = numpy.zeros((48, 64, 3)); rgb[:, :32] = (0.25, 0.5, 0.125)\n"
         "d.write_cfa_dng(sys.argv[2], d.bayer_from_rgb((rgb * 4000).astype(numpy.uint16)),"
         " white=4000, orientation=6)\n";
  // The paths are quoted so that spaces in them survive the shell.
  const std::string cmd = "/usr/bin/python3 '" + (dir_ / "make.py").string() + "' '" +
                          ZELVIO_TEST_E2E_DIR + "' '" + dng.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto stored = imaging::decode_source_image(dng, nullptr, true);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The decoder must hand back the frame unturned and wider than high; with a square or already
  // upright frame, the swap checked below would prove nothing.
  ASSERT_GT(stored->width, stored->height);

  auto r =
      generate_adjusted_proxy(dng, dir_ / "p.jpg", dir_ / "t.jpg", neutral(), 6, 2560, 300, 92);
  ASSERT_TRUE(r.ok()) << r.error();
  // Sides swapped means one quarter turn. If the file's own tag were applied on top of the
  // argument, two quarter turns would restore the stored width and height.
  EXPECT_EQ(std::pair(r->width, r->height), std::pair(stored->height, stored->width));
  // A quarter turn clockwise takes the lit left half to the top.
  auto proxy = imaging::decode_jpeg_rgb(dir_ / "p.jpg");
  ASSERT_TRUE(proxy.ok());
  auto green = [&](std::uint32_t x, std::uint32_t y) {
    return int(proxy->rgb[(std::size_t(y) * proxy->width + x) * 3 + 1]);
  };
  // Samples the middle column a few rows in from the top and bottom, far from the lit/black
  // boundary at half height. The wide thresholds leave room for demosaicing and JPEG noise.
  const std::uint32_t mid = proxy->width / 2;
  EXPECT_GT(green(mid, 4), 60);
  EXPECT_LT(green(mid, proxy->height - 5), 10);
}

// The GPU's road and the CPU's alone must mean the same by the values both cover. The GPU's
// dither moves about 2% of the samples by one level; the CPU steps that follow it scale that
// step by their own slope (up to several times in the shadows, where the luma curve divides by
// a small luminance), so only a slope-one change (brightness) stays within ±1 everywhere. A
// value applied twice, or a curve misread, would move nearly every sample by tens of levels.
TEST_F(AdjustedProxyFiles, GpuAndCpuRoadsAgreeOnSharedValues) {
  // Probes for a device and drops the processor at once.
  if (!gpu::create_gpu_processor()) GTEST_SKIP() << "no usable Vulkan device";
  const fs::path src = jpeg("shared.jpg", 192, 128);
  auto decoded = imaging::decode_source_image(src, nullptr, true);
  ASSERT_TRUE(decoded.ok());
  ProxyAdjustments brightness;
  brightness.brightness = 20;
  ProxyAdjustments shared = brightness;
  shared.contrast = 10;
  shared.saturation = 15;
  shared.shadows = 30;
  shared.curves = identity_curves();
  shared.curves->luma = {{0, 10}, {128, 150}, {255, 245}};
  struct Case {
    const char* what;
    ProxyAdjustments a;
    int worst;
    double beyond_one;  // largest share of samples more than one level apart
  };
  // Brightness alone has slope one, so no sample may be off by more than one level. The mixed case
  // allows up to 8 levels, but more than one level on at most 1% of the 192 × 128 × 3 = 73728
  // samples, about 737.
  const Case cases[] = {{"brightness", brightness, 1, 0.0}, {"shared", shared, 8, 0.01}};
  for (const auto& c : cases) {
    // Each road edits its own copy in place; `decoded` stays untouched for the last check.
    imaging::RgbImage on_gpu = *decoded, on_cpu = *decoded;
    const auto now = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const bool used =
        detail::render_adjustments(on_gpu, c.a, AdjustedRenderDevice::GpuWhenUsable, now);
    const bool cpu_used_gpu =
        detail::render_adjustments(on_cpu, c.a, AdjustedRenderDevice::CpuOnly, now);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(used) << c.what << "\n" << out;
    EXPECT_FALSE(cpu_used_gpu);
    // First and last position are equal when the line appears at most once, so a second one from
    // the CPU-only call would be caught.
    EXPECT_EQ(out.find("[GPU] Processeur initialisé"), out.rfind("[GPU] Processeur initialisé"))
        << "the CPU-only road touched the GPU\n"
        << out;
    // Must stop the test on a mismatch, because the loop below indexes both buffers with one
    // counter.
    ASSERT_EQ(on_gpu.rgb.size(), on_cpu.rgb.size());
    int worst = 0;
    std::size_t beyond = 0;
    for (std::size_t i = 0; i < on_gpu.rgb.size(); ++i) {
      const int d = std::abs(int(on_gpu.rgb[i]) - int(on_cpu.rgb[i]));
      worst = std::max(worst, d);
      beyond += d > 1;
    }
    EXPECT_LE(worst, c.worst) << c.what;
    EXPECT_LE(double(beyond) / double(on_gpu.rgb.size()), c.beyond_one) << c.what;
    // Without this, two roads that both did nothing would agree perfectly and pass.
    EXPECT_NE(on_cpu.rgb, decoded->rgb) << c.what;  // the values did change the picture
  }
}

}  // namespace
}  // namespace zv::gpu
