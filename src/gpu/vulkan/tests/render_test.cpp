// The full-frame render on the device against the CPU reference, pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gpu_test_support.h"
#include "render_reference.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {
namespace {

using testing::neutral_block;

namespace ref = reference;

// Renders a synthetic image on the device and on the CPU reference and fails where a channel
// differs by more than one step, unless moving a blur value by one half-float unit explains it. A
// test edits a neutral block and the fixture passes it to both sides. Mask planes are held twice,
// as textures for the device and as arrays for the reference, so they are set through one call
// before rendering. Grain is compared by statistics instead of pixel by pixel. The closing tests
// check the reference's own functions against stated numbers and need no device.
struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Unsigned arithmetic wraps modulo 2^32, so the sequence, and with it the noise, is the same in
// every run.
std::uint32_t lcg(std::uint32_t s) { return s * 1664525u + 1013904223u; }

// Brightness rises down the rows from black to white, so that every luminance zone is crossed;
// hue turns along the columns; saturation changes from pixel to pixel (0 gives greys) and a
// little noise gives the blurs and the noise reduction something to work on. Alpha varies too.
Image pattern(std::uint32_t w, std::uint32_t h) {
  static constexpr float kSat[4] = {0.0f, 0.3f, 0.65f, 1.0f};
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t s = 7;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Needs h of at least 2, since h = 1 would divide 0 by 0. With h = 32, row 0 gives 0 and row
      // 31 gives exactly 1.
      const float v = static_cast<float>(y) / static_cast<float>(h - 1);
      const float sat = kSat[(x + y) % 4];
      // x stays below w, so the hue stays below 360 and hp below 6. With w = 48 one column is 7.5
      // degrees and a sector is 8 columns wide.
      const float hue = 360.0f * static_cast<float>(x) / static_cast<float>(w);
      const float c = v * sat, hp = hue / 60.0f;
      const float xx = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
      // HSV to RGB: c is the spread between the largest and smallest channel, xx the middle one,
      // and m lifts all three until the largest equals v. For v = 0.8, sat = 0.3 and hue = 90: c =
      // 0.24, xx = 0.12, m = 0.56, and the pixel is (0.68, 0.8, 0.56).
      const float sectors[6][3] = {{c, xx, 0}, {xx, c, 0}, {0, c, xx},
                                   {0, xx, c}, {xx, 0, c}, {c, 0, xx}};
      const float* rgb = sectors[static_cast<int>(hp) % 6];
      const float m = v - c;
      std::uint8_t* p = &img.rgba[(std::size_t{y} * w + x) * 4];
      const float ch[3] = {rgb[0] + m, rgb[1] + m, rgb[2] + m};
      for (int k = 0; k < 3; ++k) {
        // Stepped for every channel, also on rows that drop the noise, so the value depends only
        // on the position in the scan.
        s = lcg(s);
        const int noise = static_cast<int>(s >> 29) - 4;  // -4..3
        // Only every third row gets noise. The last row of a 32 or 144 row image (31 or 143) is
        // not one of them, so its greys stay at exactly 255, which the grain test counts on.
        const int byte = static_cast<int>(std::lround(ch[k] * 255.0f)) + (y % 3 == 0 ? noise : 0);
        p[k] = static_cast<std::uint8_t>(std::clamp(byte, 0, 255));
      }
      p[3] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
    }
  return img;
}

// Curve points are given on a 0 to 255 scale while the curve is evaluated on 0 to 1: pt(128, 200)
// maps 128 / 255 to 200 / 255.
Point pt(float x, float y) { return Point{x, y, 0, 0}; }

// Whether a channel more than a step away is still explained, given the device's value.
using Excuse = std::function<bool(std::uint32_t x, std::uint32_t y, int channel, int device)>;

// Every channel within one step of 1/255, or excused; names the first pixels that are not.
::testing::AssertionResult matches(const std::vector<std::uint8_t>& got,
                                   const std::vector<std::uint8_t>& want, std::uint32_t w,
                                   const Excuse& excuse = {}) {
  // A failed device render arrives as an empty buffer and is reported here. Equal sizes also let
  // the loop index both buffers with i.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  std::size_t off = 0;
  int worst = 0;
  std::ostringstream os;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(int(got[i]) - int(want[i]));
    if (d <= 1) continue;
    const auto x = static_cast<std::uint32_t>(i / 4 % w), y = static_cast<std::uint32_t>(i / 4 / w);
    // Asked only about channels already beyond one step, because an excuse can cost many reference
    // pixels. An excused channel counts neither in off nor in worst.
    if (excuse && excuse(x, y, int(i % 4), got[i])) continue;
    worst = std::max(worst, d);
    // Only the first six are spelled out, but off keeps counting, so the message tells a stray
    // pixel from a broken frame.
    if (off++ < 6)
      os << " (" << x << "," << y << ")."
         << "rgba"[i % 4] << " gpu " << int(got[i]) << " ref " << int(want[i]) << ";";
  }
  if (off == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << off << " channels off by more than 1, worst " << worst << ":" << os.str();
}

// Where local contrast pushes a channel towards black, one half-float unit of a blur value moves
// the 8-bit result by two or three steps, and the device's blur sums may round to the
// neighbouring half value. Such a channel counts as matching when the reference, with one blur
// value at that pixel moved by one unit, lands within a step of the device.
Excuse within_blur_rounding(ref::PreparedRender& r) {
  // The lambda holds a reference to r, so the prepared render has to outlive the Excuse. Three
  // blurs, three components and two directions make at most 18 reference pixels for one channel.
  return [&r](std::uint32_t x, std::uint32_t y, int channel, int device) {
    for (ref::FloatImage* blur : {&r.fine, &r.medium, &r.wide}) {
      if (blur->px.empty()) continue;
      for (int c = 0; c < 3; ++c) {
        float& v = blur->at(x, y)[c];
        const float kept = v;
        bool hit = false;
        for (int dir : {-1, 1}) {
          // Both directions start from kept, so the value is never more than one unit away.
          // inputs() is called after the change so that the pixel is computed with the moved
          // value.
          v = ref::next_half(kept, dir);
          hit = hit || std::abs(ref::reference_pixel(r.inputs(), x, y)[channel] - device) <= 1;
        }
        // Restored before the return as well, since the next channel asked about must again see
        // the blurs as prepared, with one value moved at a time.
        v = kept;
        if (hit) return true;
      }
    }
    return false;
  };
}

struct Case {
  const char* name;
  std::function<void(AllAdjustments&)> edit;
};

// Holds the mask inputs of both renderers. gpu, cpu and expect_matches read them without being
// told, so a test with masks calls use_masks first, and one that never does renders without any.
class RenderTest : public testing::ProcessorTest {
 protected:
  void TearDown() override {
    // The textures were made on processor_, so they are released before the base class tears down
    // its part.
    masks_.clear();
    ProcessorTest::TearDown();
  }

  // Uploads the planes as the mask textures of the following renders.
  void use_masks(const std::vector<ref::MaskPlane>& planes) {
    // planes_ feeds the reference and masks_ the device. Both are replaced as a whole and in the
    // same order, because the position in the list ties a plane to its slot of adjustments.
    planes_ = planes;
    masks_.clear();
    for (const auto& p : planes) {
      auto t = upload_mask_texture(*processor_, p.values, p.width, p.height);
      ASSERT_TRUE(t) << t.error();
      masks_.push_back(std::move(t.value()));
    }
  }

  // On failure this records the error and returns an empty vector, so the caller carries on and
  // its size check has to catch the empty result.
  std::vector<std::uint8_t> gpu(const Image& img, const AllAdjustments& block,
                                const HazeEstimate* haze = nullptr) {
    std::vector<VkImageView> views;
    for (const auto& m : masks_) views.push_back(m.view);
    auto out = process(*processor_, img.rgba, img.w, img.h, block, false, views, haze);
    EXPECT_TRUE(out) << out.error().message();
    return out ? out.value().pixels : std::vector<std::uint8_t>{};
  }

  std::vector<std::uint8_t> cpu(const Image& img, const AllAdjustments& block,
                                const HazeEstimate* haze = nullptr) {
    return ref::reference_render(img.rgba, img.w, img.h, block, planes_, haze);
  }

  void expect_matches(const Image& img, const AllAdjustments& block,
                      const HazeEstimate* haze = nullptr) {
    const auto got = gpu(img, block, haze);
    // Prepared here instead of through cpu(), because the excuse needs the very blurs from which
    // the expected pixels were computed.
    ref::PreparedRender prepared =
        ref::prepare_render(img.rgba, img.w, img.h, block, planes_, haze);
    // render() has finished before matches() starts, so the excuse's temporary changes to the
    // blurs cannot reach the expected pixels.
    EXPECT_TRUE(matches(got, ref::render(prepared), img.w, within_blur_rounding(prepared)));
  }

  // Each case edits a neutral block.
  void check(const Image& img, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh block for each case, so that no edit carries over into the next one.
      AllAdjustments b = neutral_block();
      c.edit(b);
      expect_matches(img, b);
    }
  }

  std::vector<MaskTexture> masks_;
  std::vector<ref::MaskPlane> planes_;
};

// Fills three tables of 64 entries laid end to end and sets the mode, but leaves the switch of
// each table to the caller. That is how one case can use the contrast table alone.
void fill_tone(ToneParams& tp) {
  for (int i = 0; i < 64; ++i) {
    const float x = static_cast<float>(i) / 63.0f;
    tp.luts[i] = std::pow(x, 0.8f);                                               // exposure
    // The added wave vanishes at both ends: near x = 0.25 it adds about 0.09, near x = 0.75 it
    // takes away about 0.03.
    tp.luts[64 + i] = x + 0.12f * std::sin(2.0f * 3.14159265f * x) * (1.0f - x);  // contrast
    // Entry 57 is the first to hit the cap (57 / 63 * 1.1 + 0.02 = 1.015), so the table ends in a
    // flat stretch.
    tp.luts[128 + i] = std::min(1.0f, x * 1.1f + 0.02f);                          // brightness
  }
  tp.mode = 1.0f;
}

TEST_F(RenderTest, NeutralBlockGivesBackTheInput) {
  const Image img = pattern(48, 32);
  const auto got = gpu(img, neutral_block());
  // Checked against the input as well as the reference, so a departure from neutral shared by both
  // renderers cannot pass.
  EXPECT_TRUE(matches(got, img.rgba, img.w));
  EXPECT_TRUE(matches(got, cpu(img, neutral_block()), img.w));
}

TEST_F(RenderTest, GlobalChainMatchesTheReference) {
  const std::vector<Case> cases = {
      {"exposure +1.3", [](auto& b) { b.global.exposure = 1.3f; }},
      {"exposure -0.7", [](auto& b) { b.global.exposure = -0.7f; }},
      {"wb matrix, temperature ignored",
       [](auto& b) {
         b.global.wb_enabled = 1.0f;
         b.global.wb_matrix = Mat3x3::diagonal(1.3f, 1.0f, 0.75f);
         // Set beside the matrix so that the pixels differ if just one side lets temperature and
         // tint through.
         b.global.temperature = 3.0f;
         b.global.tint = 0.8f;
       }},
      {"relative wb",
       [](auto& b) {
         b.global.temperature = 1.5f;
         b.global.tint = -0.4f;
       }},
      {"relative wb clamped", [](auto& b) { b.global.temperature = -6.0f, b.global.tint = 2.5f; }},
      {"shadows +0.8", [](auto& b) { b.global.shadows = 0.8f; }},
      {"shadows -0.6", [](auto& b) { b.global.shadows = -0.6f; }},
      {"blacks -1", [](auto& b) { b.global.blacks = -1.0f; }},
      {"blacks +0.7", [](auto& b) { b.global.blacks = 0.7f; }},
      {"highlights -0.8", [](auto& b) { b.global.highlights = -0.8f; }},
      {"highlights -0.5 over-exposed",
       [](auto& b) {
         b.global.exposure = 1.0f;
         b.global.highlights = -0.5f;
       }},
      {"highlights +0.5", [](auto& b) { b.global.highlights = 0.5f; }},
      {"whites +0.6", [](auto& b) { b.global.whites = 0.6f; }},
      {"whites -0.5", [](auto& b) { b.global.whites = -0.5f; }},
      {"brightness +1.5", [](auto& b) { b.global.brightness = 1.5f; }},
      {"brightness -1", [](auto& b) { b.global.brightness = -1.0f; }},
      {"contrast +0.6", [](auto& b) { b.global.contrast = 0.6f; }},
      {"contrast -0.5 over-exposed",
       [](auto& b) {
         b.global.exposure = 0.8f;
         b.global.contrast = -0.5f;
       }},
      {"contrast, shadows, whites, blacks together",
       [](auto& b) {
         b.global.contrast = 0.4f;
         b.global.shadows = 0.5f;
         b.global.whites = 0.3f;
         b.global.blacks = -0.4f;
       }},
      {"tone block, all curves, saturation up",
       [](auto& b) {
         fill_tone(b.tone);
         b.tone.exposure_on = b.tone.contrast_on = b.tone.brightness_on = 1.0f;
         b.tone.saturation = 1.4f;
       }},
      {"tone block, contrast only, saturation down",
       [](auto& b) {
         fill_tone(b.tone);
         b.tone.contrast_on = 1.0f;
         b.tone.saturation = 0.6f;
       }},
      {"calibration",
       [](auto& b) {
         b.global.color_calibration = {0.4f, 0.3f, 0.5f, -0.2f, -0.3f, 0.25f, 0.4f, 0.0f};
       }},
      {"hsl",
       [](auto& b) {
         // Every band gets its own values, with hue shifts of alternating sign, so a band mixed up
         // with its neighbour shows. The seventh has saturation -1, the value that removes colour
         // altogether.
         const HslColor bands[8] = {{15, 0.5f, -0.3f},  {-10, -0.4f, 0.2f}, {20, 0.3f, 0.1f},
                                    {-25, 0.8f, -0.2f}, {30, -0.6f, 0.4f},  {-15, 0.2f, -0.5f},
                                    {10, -1.0f, 0.3f},  {-30, 0.6f, 0.0f}};
         std::copy(bands, bands + 8, b.global.hsl);
       }},
      {"colour grading",
       [](auto& b) {
         b.global.color_grading_shadows = {200.0f, 0.15f, -0.05f};
         b.global.color_grading_midtones = {30.0f, 0.1f, 0.05f};
         b.global.color_grading_highlights = {-300.0f, 0.2f, 0.1f};
         b.global.color_grading_blending = 0.6f;
         b.global.color_grading_balance = 0.3f;
       }},
      {"colour grading off by blending 1.5",
       [](auto& b) {
         // A clear midtone tint is set, so the case would show it if only one side went on grading
         // at this blending.
         b.global.color_grading_midtones = {30.0f, 0.2f, 0.1f};
         b.global.color_grading_blending = 1.5f;
       }},
      {"saturation +0.5", [](auto& b) { b.global.saturation = 0.5f; }},
      {"saturation -0.6", [](auto& b) { b.global.saturation = -0.6f; }},
      {"vibrance +0.7", [](auto& b) { b.global.vibrance = 0.7f; }},
      {"vibrance -0.5 with saturation",
       [](auto& b) {
         b.global.vibrance = -0.5f;
         b.global.saturation = 0.2f;
       }},
  };
  check(pattern(48, 32), cases);
}

TEST_F(RenderTest, LevelsAndCurvesMatchTheReference) {
  const std::vector<Case> cases = {
      {"levels rgb and red",
       [](auto& b) {
         b.global.levels.rgb = {0.1f, 1.3f, 0.9f, 0.05f, 0.95f, 1.0f, 0, 0};
         b.global.levels.red = {0.0f, 0.7f, 0.8f, 0.1f, 1.0f, 1.0f, 0, 0};
       }},
      {"levels green with in_black = in_white = 0.2, blue gamma 0",
       [](auto& b) {
         // The input range is 0.2 - 0.2 = 0 here and the blue gamma below is 0. Plain formulas
         // would divide by zero on both, so the two sides have to treat them alike.
         b.global.levels.green = {0.2f, 1.0f, 0.2f, 0.1f, 0.9f, 1.0f, 0, 0};
         b.global.levels.blue = {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0, 0};
       }},
      {"point curves, rgb branch",
       [](auto& b) {
         auto& g = b.global;
         g.luma_curve[0] = pt(0, 10), g.luma_curve[1] = pt(90, 60), g.luma_curve[2] = pt(170, 200);
         g.luma_curve[3] = pt(255, 245);
         g.luma_curve_count = 4;
         g.red_curve[0] = pt(0, 0), g.red_curve[1] = pt(128, 170), g.red_curve[2] = pt(255, 255);
         g.red_curve_count = 3;
         // Only the points move; the count stays as neutral_block sets it.
         g.blue_curve[0] = pt(20, 0), g.blue_curve[1] = pt(255, 230);
       }},
      {"point curves brighten past 1",
       [](auto& b) {
         auto& g = b.global;
         // Climbs 195 steps over 100 input steps and is at the top by 100 / 255 = 0.39, so much of
         // the image meets the upper limit.
         g.green_curve[0] = pt(0, 60), g.green_curve[1] = pt(100, 255);
         g.green_curve_count = 2;
       }},
      {"point curves, luma only",
       [](auto& b) {
         auto& g = b.global;
         // Red, green and blue keep their neutral curves, which takes the luma branch instead of
         // the rgb branch of the case above.
         g.luma_curve[0] = pt(0, 0), g.luma_curve[1] = pt(64, 40), g.luma_curve[2] = pt(128, 150);
         g.luma_curve[3] = pt(200, 210), g.luma_curve[4] = pt(255, 255);
         g.luma_curve_count = 5;
       }},
      {"curve tables",
       [](auto& b) {
         b.global.curves_mode = 1.0f;
         // Five tables of 256 entries share one array, each at a multiple of 256. Green is the
         // identity, so that channel shows the rgb and luma tables by themselves; red is capped
         // from j = 222 on.
         for (int j = 0; j < 256; ++j) {
           const float x = static_cast<float>(j) / 255.0f;
           b.curves.values[j] = std::pow(x, 0.9f);                // rgb
           b.curves.values[256 + j] = x * x * (3.0f - 2.0f * x);  // luma
           b.curves.values[512 + j] = std::min(1.0f, x * 1.15f);  // red
           b.curves.values[768 + j] = x;                          // green
           b.curves.values[1024 + j] = 0.1f + 0.8f * x;           // blue
         }
       }},
      {"no curve while point curves are set",
       [](auto& b) {
         // In this mode the points must have no effect. They would flatten red and invert luma, so
         // applying them on one side could not go unnoticed.
         b.global.curves_mode = 2.0f;
         b.global.red_curve[0] = pt(0, 80), b.global.red_curve[1] = pt(255, 120);
         b.global.luma_curve[0] = pt(0, 255), b.global.luma_curve[1] = pt(255, 0);
       }},
  };
  check(pattern(48, 32), cases);
}

TEST_F(RenderTest, PositionEffectsMatchTheReference) {
  const std::vector<Case> cases = {
      {"vignette darkens",
       [](auto& b) {
         b.global.vignette_amount = -0.8f;
         b.global.vignette_midpoint = 0.4f;
         b.global.vignette_roundness = 0.3f;
         b.global.vignette_feather = 0.6f;
       }},
      {"vignette lightens, oval",
       [](auto& b) {
         b.global.vignette_amount = 0.6f;
         b.global.vignette_roundness = -0.5f;
       }},
      {"chromatic aberration",
       [](auto& b) {
         b.global.chromatic_aberration_red_cyan = 0.08f;
         b.global.chromatic_aberration_blue_yellow = -0.05f;
       }},
  };
  check(pattern(48, 32), cases);
}

// The grain's hash is the sine of an argument in the thousands times 43758: one unit in the last
// place of the argument changes a cell's gradient completely, so the device's evaluation order
// decides each cell. The grain is compared where it must vanish, by its amplitude and by its size.
struct GrainStats {
  double rms[4] = {};  // by zone of the ungrained pixel's luminance, split at 0.15, 0.6 and 0.8
  double lag1 = 0;     // correlation of horizontal neighbours
};

// Describes the grain by the signed difference between a render with it and one without. Returns
// all zeros when the buffers differ in size or are too short for w by h.
GrainStats grain_stats(const std::vector<std::uint8_t>& with,
                       const std::vector<std::uint8_t>& without, std::uint32_t w, std::uint32_t h) {
  GrainStats s;
  if (with.size() != without.size() || with.size() < std::size_t{w} * h * 4) return s;
  auto d = [&](std::size_t px, int k) {
    return double(with[px * 4 + k]) - double(without[px * 4 + k]);
  };
  double sq[4] = {}, n[4] = {}, cross = 0, sq_left = 0;
  for (std::size_t px = 0; px < std::size_t{w} * h; ++px) {
    const std::uint8_t* p = &without[px * 4];
    // The zone comes from the ungrained pixel, so the grain cannot move a pixel into another zone.
    // A grey of 102 has l = 0.4 and falls into zone 1.
    const double l = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
    const int zone = l < 0.15 ? 0 : l < 0.6 ? 1 : l < 0.8 ? 2 : 3;
    for (int k = 0; k < 3; ++k) {
      sq[zone] += d(px, k) * d(px, k);
      n[zone] += 1;
      // The last column has no right neighbour and is left out of both sums, so that the ratio
      // covers the same pixels above and below the line. Differences of 2 and 2 give 4 / 4 = 1; 2
      // and -2 give -1.
      if (px % w + 1 < w) {
        cross += d(px, k) * d(px + 1, k);
        sq_left += d(px, k) * d(px, k);
      }
    }
  }
  for (int z = 0; z < 4; ++z) s.rms[z] = n[z] > 0 ? std::sqrt(sq[z] / n[z]) : 0;
  s.lag1 = sq_left > 0 ? cross / sq_left : 0;
  return s;
}

TEST_F(RenderTest, GrainMatchesTheReferenceInPlaceAmplitudeAndSize) {
  const Image img = pattern(192, 144);
  struct Setting {
    float amount, size, roughness;
  };
  // Sizes from fine to coarse and roughness at both ends and the middle of 0 to 1. A coarser grain
  // makes neighbours more alike, which lag1 picks up.
  for (const Setting& st :
       {Setting{0.3f, 30.0f, 0.5f}, Setting{0.5f, 8.0f, 0.0f}, Setting{0.2f, 60.0f, 1.0f}}) {
    SCOPED_TRACE(::testing::Message() << "grain " << st.amount << " size " << st.size);
    AllAdjustments b = neutral_block();
    b.global.grain_amount = st.amount;
    b.global.grain_size = st.size;
    b.global.grain_roughness = st.roughness;
    const auto plain = gpu(img, neutral_block());
    const auto got = gpu(img, b);
    // Two failed renders are both empty and pass this line; the count of untouched pixels is then
    // 0 and fails below.
    ASSERT_EQ(got.size(), plain.size());
    // Pure black and pure white carry no grain.
    std::size_t untouched = 0;
    for (std::size_t i = 0; i < got.size(); i += 4) {
      const bool black = plain[i] == 0 && plain[i + 1] == 0 && plain[i + 2] == 0;
      const bool white = plain[i] == 255 && plain[i + 1] == 255 && plain[i + 2] == 255;
      if (!black && !white) continue;
      ++untouched;
      // Exact equality, alpha included, is fair here because both buffers come from the device.
      for (int k = 0; k < 4; ++k) ASSERT_EQ(got[i + k], plain[i + k]) << "pixel " << i / 4;
    }
    // The last row of the pattern gives 192 / 4 = 48 white greys, so the first row has to add some
    // pixels where noise of zero or less left pure black.
    EXPECT_GT(untouched, 50u);

    const GrainStats g = grain_stats(got, plain, img.w, img.h);
    const GrainStats r = grain_stats(cpu(img, b), cpu(img, neutral_block()), img.w, img.h);
    // Makes sure the reference shows visible grain in zone 1, so that the comparison below is not
    // one of two near-zero values.
    EXPECT_GT(r.rms[1], 2.0);
    // The allowance is 5 percent plus a constant for zones with next to no grain: an rms of 4 may
    // be off by 0.25.
    for (int z = 0; z < 4; ++z)
      EXPECT_NEAR(g.rms[z], r.rms[z], 0.05 * r.rms[z] + 0.05) << "zone " << z;
    EXPECT_NEAR(g.lag1, r.lag1, 0.05);
  }
}

TEST_F(RenderTest, DetailAndNoiseReductionMatchTheReferenceBlurs) {
  // Large enough for blur radii of 1, 2 and 6.
  const std::vector<Case> cases = {
      {"sharpness +0.9", [](auto& b) { b.global.sharpness = 0.9f; }},
      {"sharpness -0.7", [](auto& b) { b.global.sharpness = -0.7f; }},
      {"clarity +0.8", [](auto& b) { b.global.clarity = 0.8f; }},
      {"structure +0.6, clarity -0.4",
       [](auto& b) {
         b.global.structure = 0.6f;
         b.global.clarity = -0.4f;
       }},
      {"luma noise reduction", [](auto& b) { b.global.luma_noise_reduction = 0.7f; }},
      {"colour noise reduction past 1", [](auto& b) { b.global.color_noise_reduction = 2.0f; }},
      {"negative noise reductions do nothing",
       [](auto& b) {
         b.global.luma_noise_reduction = -0.5f;
         b.global.color_noise_reduction = -1.0f;
       }},
      {"both noise reductions then sharpness",
       [](auto& b) {
         b.global.luma_noise_reduction = 0.5f;
         b.global.color_noise_reduction = 0.6f;
         b.global.sharpness = 0.5f;
       }},
  };
  // A 48 by 32 image would shrink the radii to 1, 1 and 2, too close together to tell the blurs
  // apart.
  check(pattern(192, 144), cases);
}

// Columns 0 to split - 1 are 255 and the rest keep the zero the vector starts with. split must not
// exceed w, or the writes run on into the next row.
ref::MaskPlane left_half(std::uint32_t w, std::uint32_t h, std::uint32_t split) {
  ref::MaskPlane m{std::vector<std::uint8_t>(std::size_t{w} * h), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < split; ++x) m.values[std::size_t{y} * w + x] = 255;
  return m;
}

TEST_F(RenderTest, MaskAtHalfOpacityOverHalfTheImage) {
  const Image img = pattern(48, 32);
  use_masks({left_half(48, 32, 24)});
  AllAdjustments b = neutral_block();
  b.mask_count = 1;
  MaskAdjustments& m = b.mask_adjustments[0];
  m.opacity = 0.5f;
  m.exposure = 1.0f;
  m.contrast = 0.3f;
  m.highlights = -0.4f;
  m.saturation = -0.5f;
  m.temperature = 1.0f;
  m.hsl[3] = {20.0f, 0.5f, 0.1f, 0};
  const auto got = gpu(img, b);
  // The plain tolerance is used without the blur excuse, since this slot sets no sharpness,
  // clarity or structure.
  EXPECT_TRUE(matches(got, cpu(img, b), img.w));

  // Outside the mask the render is exactly the neutral one. Column 24 is left out: its mask
  // sample sits on the edge texel's centre up to rounding, where the filter may still see 1/256.
  const auto neutral = gpu(img, neutral_block());
  ASSERT_EQ(got.size(), neutral.size());
  for (std::uint32_t y = 0; y < img.h; ++y)
    for (std::uint32_t x = 25; x < img.w; ++x)
      for (int k = 0; k < 4; ++k) {
        const std::size_t i = (std::size_t{y} * img.w + x) * 4 + k;
        ASSERT_EQ(got[i], neutral[i]) << x << "," << y;
      }
}

TEST_F(RenderTest, OverlappingMasksApplyInSlotOrder) {
  const Image img = pattern(48, 32);
  // The second plane is a smooth ramp at half resolution, read with bilinear filtering.
  ref::MaskPlane ramp{std::vector<std::uint8_t>(24 * 16), 24, 16};
  // Row 15 gives 15 * 17 = 255, so the ramp spans the full range without being cut off.
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 24; ++x)
      ramp.values[y * 24 + x] = static_cast<std::uint8_t>(std::min(255u, y * 17));
  // The order here gives the half plane to slot 0 and the ramp to slot 1. Both cover columns 0 to
  // 31, where the order of the slots matters.
  use_masks({left_half(48, 32, 32), ramp});
  AllAdjustments b = neutral_block();
  b.mask_count = 2;
  MaskAdjustments& a = b.mask_adjustments[0];
  a.opacity = 1.0f;
  a.brightness = 0.8f;
  a.shadows = 0.6f;
  a.blacks = -0.5f;
  a.luma_curve[0] = pt(0, 20), a.luma_curve[1] = pt(128, 150), a.luma_curve[2] = pt(255, 255);
  a.luma_curve_count = 3;
  MaskAdjustments& c = b.mask_adjustments[1];
  c.opacity = 0.8f;
  c.exposure = -0.6f;
  c.tint = 0.5f;
  c.saturation = 0.4f;
  c.red_curve[0] = pt(0, 30), c.red_curve[1] = pt(255, 220);
  expect_matches(img, b);
}

TEST_F(RenderTest, MaskDetailUsesTheBlurs) {
  const Image img = pattern(192, 144);
  use_masks({left_half(192, 144, 96)});
  AllAdjustments b = neutral_block();
  b.mask_count = 1;
  // The global detail fields stay neutral, so the mask slot alone has to make both renderers work
  // out the blurs.
  b.mask_adjustments[0].opacity = 1.0f;
  b.mask_adjustments[0].sharpness = 0.8f;
  b.mask_adjustments[0].structure = -0.5f;
  expect_matches(img, b);
}

TEST_F(RenderTest, DehazeWithAGivenEstimate) {
  const Image img = pattern(48, 32);
  // The estimate is given instead of measured, so a difference comes from applying it. The plane
  // holds 4 * 3 = 12 values, each spread over about 12 by 11 pixels of the image.
  HazeEstimate haze;
  haze.plane_w = 4;
  haze.plane_h = 3;
  haze.plane = {0.1f, 0.3f, 0.5f, 0.7f, 0.2f, 0.9f, 1.0f, 0.4f, 0.0f, 0.6f, 0.8f, 0.35f};
  haze.air = 0.85f;
  for (float amount : {1.0f, 0.6f, -0.5f, -1.0f}) {
    SCOPED_TRACE(amount);
    AllAdjustments b = neutral_block();
    b.global.dehaze = amount;
    expect_matches(img, b, &haze);
  }

  // Set only after the loop, so the global amounts above run without masks. Here the global dehaze
  // is neutral and the slot alone calls for the estimate.
  use_masks({left_half(48, 32, 20)});
  AllAdjustments b = neutral_block();
  b.mask_count = 1;
  b.mask_adjustments[0].opacity = 1.0f;
  b.mask_adjustments[0].dehaze = 0.8f;
  expect_matches(img, b, &haze);
}

// ---- The reference against values stated for the shader, without a device ----------------

TEST(RenderReferenceTest, NeutralBlockGivesBackTheInput) {
  const Image img = pattern(48, 32);
  EXPECT_TRUE(matches(ref::reference_render(img.rgba, img.w, img.h, neutral_block(), {}, nullptr),
                      img.rgba, img.w));
}

TEST(RenderReferenceTest, PointCurveThroughThreePoints) {
  const Point pts[3] = {pt(0, 0), pt(128, 200), pt(255, 255)};
  // The curve has to pass through its middle point, not merely near it.
  EXPECT_FLOAT_EQ(ref::point_curve(pts, 3, 128.0f / 255.0f), 200.0f / 255.0f);
  float last = -1.0f;
  for (int i = 0; i <= 1000; ++i) {
    const float y = ref::point_curve(pts, 3, static_cast<float>(i) / 1000.0f);
    EXPECT_GE(y, 0.0f);
    EXPECT_LE(y, 1.0f);
    EXPECT_GE(y, last) << i;  // monotone between monotone points
    last = y;
  }
  // One point defines no curve, so the input comes back as it is: 0.3 stays 0.3 although the point
  // lies at 200 / 255.
  const Point one[1] = {pt(40, 200)};
  EXPECT_EQ(ref::point_curve(one, 1, 0.3f), 0.3f);
}

TEST(RenderReferenceTest, OperatorsLeaveTheZonesTheyDoNotTarget) {
  for (float a : {-1.0f, -0.3f, 0.5f, 1.0f}) {
    SCOPED_TRACE(a);
    const ref::Vec3 blur{0.3f, 0.6f, 0.2f};
    // Black, white and values above 1 come back bit for bit, even though the blur differs from
    // each of them and would otherwise pull them.
    for (ref::Vec3 c : {ref::Vec3{0, 0, 0}, ref::Vec3{1, 1, 1}, ref::Vec3{1.4f, 1.2f, 1.1f}}) {
      const ref::Vec3 out = ref::local_contrast(c, blur, a);
      EXPECT_EQ(out.r, c.r);
      EXPECT_EQ(out.g, c.g);
      EXPECT_EQ(out.b, c.b);
    }
    // Contrast keeps channels above 1.01 whatever the rest does.
    const ref::Vec3 hot = ref::contrast_shadows_whites_blacks({1.2f, 0.4f, 1.011f}, a, 0, 0, 0);
    EXPECT_FLOAT_EQ(hot.r, 1.2f);
    EXPECT_FLOAT_EQ(hot.b, 1.011f);
    EXPECT_NE(hot.g, 0.4f);
    // Blacks and shadows stop at luminance 0.15, highlights start above 0.60.
    const ref::Vec3 mid{0.2f, 0.15f, 0.1f};  // luma 0.1568
    // The amount goes to shadows and blacks only; contrast and whites are 0.
    const ref::Vec3 sb = ref::contrast_shadows_whites_blacks(mid, 0, a, 0, a);
    EXPECT_EQ(sb.r, mid.r);
    EXPECT_EQ(sb.g, mid.g);
    // Luminance is about 0.582, just under the 0.60 where highlights begin. The colour two lines
    // down has about 0.857 and must move.
    const ref::Vec3 teeth{0.6f, 0.58f, 0.55f};
    const ref::Vec3 h = ref::highlights(teeth, a);
    EXPECT_EQ(h.r, teeth.r);
    EXPECT_NE(ref::highlights({0.9f, 0.85f, 0.8f}, a).g, 0.85f);
  }
}

TEST(RenderReferenceTest, HslLeavesGreysAndRemovesColourAtMinusOne) {
  // All eight bands are equal, so the result does not depend on which band a hue falls into.
  HslColor bands[8];
  for (auto& b : bands) b = {25.0f, -1.0f, 0.5f, 0};
  // The channels differ by just 0.0006, which counts as grey, so even a band luminance of 0.5 must
  // leave them untouched.
  const ref::Vec3 grey{0.4f, 0.4004f, 0.3998f};
  const ref::Vec3 g = ref::hsl_panel(grey, bands);
  EXPECT_EQ(g.r, grey.r);
  EXPECT_EQ(g.b, grey.b);
  for (auto& b : bands) b = {0, -1.0f, 0, 0};
  const ref::Vec3 red{0.8f, 0.1f, 0.05f};
  // Comes to about 0.245. At saturation -1 every channel ends at the luminance the colour had.
  const float l = 0.2126f * 0.8f + 0.7152f * 0.1f + 0.0722f * 0.05f;
  const ref::Vec3 out = ref::hsl_panel(red, bands);
  EXPECT_NEAR(out.r, l, 1e-5f);
  EXPECT_NEAR(out.g, l, 1e-5f);
  EXPECT_NEAR(out.b, l, 1e-5f);
}

TEST(RenderReferenceTest, BlurKeepsFlatAreasAndEdges) {
  // With a radius of 3 on 5 rows the window reaches past the border at every pixel, so the weights
  // have to balance there too.
  ref::FloatImage flat{9, 5, std::vector<float>(9 * 5 * 4, 0.5f)};
  const ref::FloatImage fb = ref::blur_pair(flat, 3);
  for (std::size_t i = 0; i < fb.px.size(); i += 4) EXPECT_EQ(fb.px[i], 0.5f);

  ref::FloatImage edge{10, 3, std::vector<float>(10 * 3 * 4, 1.0f)};
  // Blackens the colour of columns 0 to 4 and leaves alpha at 1. The luma step of 1 between
  // columns 4 and 5 is large enough for taps across it to count for nothing.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      edge.at(x, y)[0] = edge.at(x, y)[1] = edge.at(x, y)[2] = 0;
  const ref::FloatImage eb = ref::blur_pair(edge, 4);
  EXPECT_EQ(eb.at(4, 1)[0], 0.0f);
  EXPECT_EQ(eb.at(5, 1)[0], 1.0f);

  // A gentle ramp is blurred: the taps count fully below 0.25 of luma difference.
  ref::FloatImage ramp{8, 1, std::vector<float>(8 * 4, 0.0f)};
  // Two taps away the luma differs by about 0.1 * 0.7152 = 0.07. Only the ends are compared, since
  // taps on both sides of a middle pixel would cancel out.
  for (std::uint32_t x = 0; x < 8; ++x) ramp.at(x, 0)[1] = ref::round_to_half(0.05f * float(x));
  const ref::FloatImage rb = ref::blur_pair(ramp, 2);
  EXPECT_GT(rb.at(0, 0)[1], ramp.at(0, 0)[1]);
  EXPECT_LT(rb.at(7, 0)[1], ramp.at(7, 0)[1]);
}

TEST(RenderReferenceTest, HalfPrecisionRounding) {
  struct Row {
    float in, out;
  };
  // Between 0.125 and 0.25 half values are 2^-13 apart: 0.2 * 8192 = 1638.4 rounds to 1638, which
  // is 0.199951171875. 70000 lies beyond the largest finite half, 65504, and becomes infinity.
  const Row rows[] = {
      {51.0f / 255.0f, 0.199951171875f},  // nearest of 0.2
      {1.0f, 1.0f},
      {1.0f / 255.0f, 0.0039215087890625f},
      {1.0f + 1.0f / 2048.0f, 1.0f},  // tie goes to the even neighbour
      {1.0f + 3.0f / 2048.0f, 1.0f + 2.0f / 1024.0f},
      {70000.0f, INFINITY},
  };
  for (const Row& r : rows) EXPECT_EQ(ref::round_to_half(r.in), r.out) << r.in;
  using ref::HalfRounding;
  EXPECT_EQ(ref::round_to_half(1.0f + 1.9f / 1024.0f, HalfRounding::TowardZero),
            1.0f + 1.0f / 1024.0f);
  // Rounding toward zero stops at the largest finite half instead of going to infinity.
  EXPECT_EQ(ref::round_to_half(70000.0f, HalfRounding::TowardZero), 65504.0f);
  EXPECT_EQ(ref::next_half(1.0f, 1), 1.0f + 1.0f / 1024.0f);
  // Below 1 the spacing is half of that above it, so a step down from a power of two is the
  // shorter one.
  EXPECT_EQ(ref::next_half(1.0f, -1), 1.0f - 1.0f / 2048.0f);
  EXPECT_EQ(ref::next_half(0.5f, 1), 0.5f + 1.0f / 2048.0f);
  // These fit the base radius times the short side over 1080, rounded up: 2 * 4000 / 1080 = 7.4
  // gives 8 and 40 * 4000 / 1080 = 148.1 gives 149. A small image still gets 1.
  EXPECT_EQ(ref::blur_radius(2, 4000, 6000), 8u);
  EXPECT_EQ(ref::blur_radius(8, 4000, 6000), 30u);
  EXPECT_EQ(ref::blur_radius(40, 4000, 6000), 149u);
  EXPECT_EQ(ref::blur_radius(40, 1080, 2000), 40u);
  EXPECT_EQ(ref::blur_radius(2, 48, 32), 1u);
}

}  // namespace
}  // namespace zv::gpu
