// The main pass without the stages a block leaves neutral must give every pixel exactly as the
// pass with all of them: each case renders with the variant and with the full pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "gpu_test_support.h"
#include "main_stages.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/gpu/vulkan/region.h"

namespace zv::gpu {
namespace {

using namespace detail;
using testing::neutral_block;

// Renders each edited block twice on the same device, once with the neutral stages left out and
// once with all of them, and demands identical bytes. A table pairs every edit with the stage bits
// that main_stages must report for it, so a wrong selection is caught even where no pixel shows
// it. Stage skipping is a setting outside the fixture: helpers switch it for a render, and it has
// to be on again when a test ends. The same comparison is made for full frames and for a scaled
// region.
struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Rows from black to white, hue along the columns, greys on every fourth pixel and a little
// noise, so that every zone, hue and the grey shortcuts of the operators are crossed.
Image varied_image(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 11;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgba[(std::size_t{y} * w + x) * 4];
      // Needs h of at least 2, or this divides 0 by 0.
      const float v = static_cast<float>(y) / static_cast<float>(h - 1);
      const float grey = (x + y) % 4 == 0 ? 1.0f : 0.0f;
      for (int k = 0; k < 3; ++k) {
        // The channels are a third of a turn apart. At x = 0 the wave gives 0.5, 0.93 and 0.07 of
        // v for red, green and blue; a grey pixel gets v in all three before the noise.
        const float phase = 6.2831853f * (static_cast<float>(x) / w + k / 3.0f);
        const float c = v * (grey + (1.0f - grey) * (0.5f + 0.5f * std::sin(phase)));
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 29) - 4;
        p[k] = static_cast<std::uint8_t>(std::clamp(int(std::lround(c * 255.0f)) + noise, 0, 255));
      }
      // Runs from 200 to 255 without wrapping, since the remainder is at most 55.
      p[3] = static_cast<std::uint8_t>(200 + (x + y) % 56);
    }
  return img;
}

Point pt(float x, float y) { return Point{x, y, 0, 0}; }

// A case states its expected stages by hand instead of asking main_stages, which is the function
// under test.
struct Case {
  const char* name;
  std::uint32_t stages;  // what main_stages must find
  std::function<void(AllAdjustments&)> edit;
};

// A mask slot covering the whole image through a plane that falls from left to right.
void one_mask(AllAdjustments& b) {
  b.mask_count = 1;
  b.mask_adjustments[0].opacity = 1.0f;
}

// Built once on first use and shared by both tests. The region test looks up three of its cases by
// name, so renaming those here means renaming them there.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"neutral", 0, [](AllAdjustments&) {}},
      {"chromatic aberration", kStageChromaticAberration,
       [](auto& b) { b.global.chromatic_aberration_red_cyan = 0.004f; }},
      {"luma noise reduction", kStageNoiseReduction,
       [](auto& b) { b.global.luma_noise_reduction = 0.6f; }},
      {"colour noise reduction", kStageNoiseReduction,
       [](auto& b) { b.global.color_noise_reduction = 0.6f; }},
      {"sharpness", kStageSharpness, [](auto& b) { b.global.sharpness = 0.7f; }},
      {"clarity", kStageClarity, [](auto& b) { b.global.clarity = -0.5f; }},
      {"structure", kStageStructure, [](auto& b) { b.global.structure = 0.6f; }},
      {"exposure", kStageExposure, [](auto& b) { b.global.exposure = 0.7f; }},
      {"dehaze", kStageHaze, [](auto& b) { b.global.dehaze = 0.6f; }},
      {"relative white balance", kStageWhiteBalance, [](auto& b) { b.global.tint = -0.4f; }},
      {"white balance matrix", kStageWhiteBalance,
       [](auto& b) {
         b.global.wb_enabled = 1.0f;
         b.global.wb_matrix = Mat3x3::diagonal(1.2f, 1.0f, 0.8f);
       }},
      {"tone block", kStageTone,
       [](auto& b) {
         // 192 is three tables of 64 entries; i % 64 starts the same curve afresh in each.
         for (int i = 0; i < 192; ++i) {
           const float x = static_cast<float>(i % 64) / 63.0f;
           b.tone.luts[i] = std::pow(x, 0.85f);
         }
         b.tone.mode = 1.0f;
         b.tone.exposure_on = b.tone.contrast_on = b.tone.brightness_on = 1.0f;
         b.tone.saturation = 1.3f;
       }},
      {"brightness", kStageBrightness, [](auto& b) { b.global.brightness = 0.8f; }},
      {"contrast", kStageToneZones, [](auto& b) { b.global.contrast = 0.5f; }},
      {"shadows", kStageToneZones, [](auto& b) { b.global.shadows = 0.6f; }},
      {"whites", kStageToneZones, [](auto& b) { b.global.whites = 0.4f; }},
      {"blacks", kStageToneZones, [](auto& b) { b.global.blacks = -0.5f; }},
      {"highlights", kStageHighlights, [](auto& b) { b.global.highlights = -0.7f; }},
      {"calibration", kStageCalibration,
       [](auto& b) { b.global.color_calibration.green_hue = 0.3f; }},
      {"calibration shadow tint alone", kStageCalibration,
       [](auto& b) { b.global.color_calibration.shadows_tint = 0.4f; }},
      {"hsl", kStageHslBands,
       [](auto& b) {
         b.global.hsl[3] = {20, -0.5f, 0.3f, 0};
       }},
      {"colour grading", kStageColorGrading,
       [](auto& b) {
         b.global.color_grading_midtones = {40.0f, 0.3f, 0.1f, 0};
       }},
      {"saturation", kStageSaturationVibrance, [](auto& b) { b.global.saturation = -0.4f; }},
      {"vibrance", kStageSaturationVibrance, [](auto& b) { b.global.vibrance = 0.6f; }},
      {"levels", kStageLevels,
       [](auto& b) { b.global.levels.blue = {0.1f, 1.4f, 0.9f, 0.0f, 1.0f, 1.0f, 0, 0}; }},
      {"curve tables", kStageFixedCurves,
       [](auto& b) {
         b.global.curves_mode = 1.0f;
         // Only the second of the five tables changes. The others stay as neutral_block fills
         // them.
         for (int j = 0; j < 256; ++j) b.curves.values[256 + j] = std::sqrt(j / 255.0f);
       }},
      {"point curves", kStagePointCurves,
       [](auto& b) {
         b.global.red_curve[0] = pt(0, 20), b.global.red_curve[1] = pt(128, 170);
         b.global.red_curve[2] = pt(255, 240);
         b.global.red_curve_count = 3;
       }},
      {"grain", kStageGrain, [](auto& b) { b.global.grain_amount = 0.4f; }},
      {"vignette", kStageVignette, [](auto& b) { b.global.vignette_amount = -0.6f; }},
      // Neutral by the shader's own tests, though the fields are not all zero.
      {"neutral look-alikes", 0,
       [](auto& b) {
         // Each field here differs from its plain neutral value, yet the expected mask is 0: an
         // offset of 0.0000005 is too small, negative amounts of noise reduction and grain do
         // nothing, and mode 2 ignores the moved curve point. A main_stages that merely compared
         // fields with zero would fail this case.
         b.global.chromatic_aberration_blue_yellow = 0.0000005f;
         b.global.luma_noise_reduction = -0.5f;
         b.global.color_grading_highlights = {120.0f, 0.0f, 0.0f, 0};
         b.global.color_grading_blending = 0.0f;
         b.global.color_grading_shadows = {0.0f, 3.0f, 0.0f, 0};
         b.global.color_calibration.shadows_tint = 0.0005f;
         b.global.curves_mode = 2.0f;
         b.global.red_curve[0] = pt(0, 90);
         b.global.grain_amount = -0.3f;
       }},
      {"mix",
       kStageExposure | kStageToneZones | kStageHighlights | kStageSaturationVibrance |
           kStageWhiteBalance | kStageVignette | kStageSharpness,
       [](auto& b) {
         // Nine fields but seven stages: contrast and shadows share the tone zones, and saturation
         // and vibrance share one stage.
         b.global.exposure = 0.3f;
         b.global.contrast = 0.15f;
         b.global.highlights = -0.2f;
         b.global.shadows = 0.2f;
         b.global.saturation = 0.1f;
         b.global.vibrance = 0.15f;
         b.global.temperature = 0.2f;
         b.global.vignette_amount = -0.2f;
         b.global.sharpness = 0.4f;
       }},
      {"mask alone", kStageMasks, one_mask},
      {"mask exposure and hsl", kStageMasks | kStageExposure | kStageHslBands,
       [](auto& b) {
         // Needed first, because values in a slot beyond mask_count are not counted. Mask exposure
         // then reports the same bit as global exposure.
         one_mask(b);
         b.mask_adjustments[0].exposure = -0.8f;
         b.mask_adjustments[0].hsl[0] = {10, 0.6f, 0, 0};
       }},
      {"mask detail and tones over a global edit",
       kStageMasks | kStageClarity | kStageToneZones | kStageHighlights | kStageVignette,
       [](auto& b) {
         one_mask(b);
         b.mask_adjustments[0].clarity = 0.5f;
         b.mask_adjustments[0].highlights = 0.4f;
         b.mask_adjustments[0].blacks = -0.3f;
         // The one global edit here; the other stage bits of this case come from the mask slot.
         b.global.vignette_amount = 0.3f;
       }},
      {"mask curve beside global point curves", kStageMasks | kStagePointCurves,
       [](auto& b) {
         one_mask(b);
         MaskAdjustments& m = b.mask_adjustments[0];
         m.luma_curve[0] = pt(0, 30), m.luma_curve[1] = pt(255, 220);
         b.global.luma_curve[1] = pt(200, 255);
       }},
  };
  return all;
}

class StageSkipTest : public testing::ProcessorTest {
 protected:
  // An ASSERT in the region test can return while skipping is off, so it is switched on here for
  // whatever test runs next. The mask texture is released before the base class tears down.
  void TearDown() override {
    set_stage_skipping(true);
    mask_.reset();
    ProcessorTest::TearDown();
  }

  // Uploads the plane on the first call and returns the same view afterwards, so a test must stay
  // with one image size. The view is handed over for every case, also when mask_count is 0.
  std::vector<VkImageView> mask_for(const Image& img) {
    if (!mask_) {
      std::vector<std::uint8_t> plane(std::size_t{img.w} * img.h);
      // Falls from 255 at the left to 255 - 250 = 5 in the last of 61 columns. It never reaches 0,
      // so the mask acts on every pixel at many strengths.
      for (std::uint32_t y = 0; y < img.h; ++y)
        for (std::uint32_t x = 0; x < img.w; ++x)
          plane[std::size_t{y} * img.w + x] = static_cast<std::uint8_t>(255 - 255 * x / img.w);
      auto m = upload_mask_texture(*processor_, plane, img.w, img.h);
      EXPECT_TRUE(m) << m.error();
      if (m) mask_ = std::make_unique<MaskTexture>(std::move(m.value()));
    }
    return mask_ ? std::vector<VkImageView>{mask_->view} : std::vector<VkImageView>{};
  }

  // Leaves skipping on whatever was asked for, so one call cannot influence the next. A failed
  // render gives an empty vector, which identical() rejects.
  std::vector<std::uint8_t> full_frame(const Image& img, const AllAdjustments& b, bool skipping) {
    set_stage_skipping(skipping);
    auto out = process(*processor_, img.rgba, img.w, img.h, b, false, mask_for(img), nullptr);
    set_stage_skipping(true);
    EXPECT_TRUE(out) << out.error().message();
    return out ? out.value().pixels : std::vector<std::uint8_t>{};
  }

  std::unique_ptr<MaskTexture> mask_;
};

::testing::AssertionResult identical(const std::vector<std::uint8_t>& got,
                                     const std::vector<std::uint8_t>& want, std::uint32_t w) {
  // Two failed renders would be equal as empty buffers, hence the test for empty. Equal sizes are
  // also what std::mismatch needs with a single end iterator for the second range.
  if (got.size() != want.size() || got.empty())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  if (diff.first == got.end()) return ::testing::AssertionSuccess();
  const auto i = static_cast<std::size_t>(diff.first - got.begin());
  std::size_t differing = 0;
  // Counts every differing byte, since the mismatch above stops at the first.
  for (std::size_t k = 0; k < got.size(); ++k) differing += got[k] != want[k];
  return ::testing::AssertionFailure()
         << differing << " bytes differ, first at (" << i / 4 % w << "," << i / 4 / w << ")."
         << "rgba"[i % 4] << ": " << int(*diff.first) << " without the stages, "
         << int(*diff.second) << " with";
}

TEST_F(StageSkipTest, NeutralStagesLeftOutChangeNoPixel) {
  const Image img = varied_image(61, 43);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    AllAdjustments b = neutral_block();
    c.edit(b);
    // Checked apart from the pixels: a stage kept without need changes no pixel and would
    // otherwise go unnoticed.
    EXPECT_EQ(main_stages(b), c.stages);
    EXPECT_TRUE(identical(full_frame(img, b, true), full_frame(img, b, false), img.w));
  }
}

TEST_F(StageSkipTest, RegionWithoutNeutralStagesChangesNoPixel) {
  const Image img = varied_image(96, 64);
  // Uploaded once and used by all six renders below.
  auto source = upload_resident_source(*processor_, img.rgba, img.w, img.h);
  ASSERT_TRUE(source) << source.error().message();
  RegionRequest r;
  // The rectangle ends at column 74 and row 46 of a 96 by 64 image, so there are source pixels
  // around it on every side.
  r.src_x = 10, r.src_y = 6, r.src_w = 64, r.src_h = 40;
  r.out_w = 32, r.out_h = 20;  // scale 2, with apron and blurs
  for (const char* name : {"neutral", "mix", "mask detail and tones over a global edit"}) {
    SCOPED_TRACE(name);
    AllAdjustments b = neutral_block();
    std::find_if(cases().begin(), cases().end(), [&](const Case& c) {
      return std::string_view(c.name) == name;
    })->edit(b);
    // The plane has the size of the whole image, not of the region.
    const auto masks = mask_for(img);
    // Indexed by the bool: out[1] is the render with stages left out, out[0] the full one.
    // identical() takes them in that order, and its message relies on it.
    std::vector<std::uint8_t> out[2];
    for (bool skipping : {true, false}) {
      set_stage_skipping(skipping);
      auto got = render_region(*processor_, source.value(), r, b, masks);
      ASSERT_TRUE(got) << got.error().message();
      out[skipping] = got.value().pixels;
    }
    EXPECT_TRUE(identical(out[1], out[0], r.out_w));
  }
}

TEST(MainStagesTest, MaskValuesCountOnlyInTheSlotsInUse) {
  AllAdjustments b = neutral_block();
  // The first and the eleventh slot are filled while no slot is in use, so neither may count yet.
  b.mask_adjustments[0].structure = 0.5f;
  b.mask_adjustments[10].dehaze = 0.5f;
  EXPECT_EQ(main_stages(b), 0u);
  // Eleven slots reach index 10, so the dehaze in the last one counts as well.
  b.mask_count = 11;
  EXPECT_EQ(main_stages(b), kStageMasks | kStageStructure | kStageHaze);
  b.mask_count = 40;  // read as 11
  EXPECT_EQ(main_stages(b), kStageMasks | kStageStructure | kStageHaze);
  // Comparisons with NaN are false, so a test for a large enough exposure would take it for
  // neutral. The stage has to stay in, because leaving it out would change the pixels.
  b.global.exposure = std::nanf("");
  EXPECT_NE(main_stages(b) & kStageExposure, 0u);
}

}  // namespace
}  // namespace zv::gpu
