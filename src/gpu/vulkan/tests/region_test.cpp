/*
 * Checks renders of a part of a picture: first the plan derived from a request (mip level, scale,
 * blur radii, apron, padded size), which needs no GPU, then the work on the device. There a
 * picture is uploaded once as a resident source with its mip levels, and requests are resampled
 * from it. The fixture can run the resample shader alone, which lets the tests read mip levels
 * back and compare the filter with a CPU version. The remaining tests go through render_region()
 * and check its refusals, the uploaded parameters, the reuse of pooled textures and the agreement
 * with a full-frame render.
 */
#include "zelvio/gpu/vulkan/region.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu_internal.h"
#include "gpu_test_support.h"
#include "half_float.h"
#include "region_plan.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {
namespace {

using detail::plan_region;
using detail::RegionPlan;

// Alpha is random too, so a test on this picture also notices when the fourth channel is treated
// differently from the colours.
std::vector<std::uint8_t> noise_rgba(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return px;
}

// ---------------------------------------------------------------------------------------------
// Derived values, without a GPU.

TEST(RegionMipCountTest, IsOneMoreThanTheLog2OfTheLongSide) {
  // The sides are halved, rounding down, until the long one is 1: 5, 2, 1 makes three levels. 4095
  // stays below 2^12 and gets 12 levels, while 4096 gets 13. The short side plays no part.
  struct Case {
    std::uint32_t w, h, mips;
  } const cases[] = {{4000, 3000, 12}, {1, 1, 1},     {1, 5, 3},         {5, 5, 3},
                     {4096, 1, 13},    {4095, 2, 12}, {16384, 16384, 15}};
  for (const auto& c : cases) EXPECT_EQ(mip_count_for(c.w, c.h), c.mips) << c.w << "x" << c.h;
}

TEST(RegionRequestTextTest, WritesShortestFloatsWithADecimal) {
  RegionRequest r{0, 0, 10.5f, 7.25f, 21, 14, false};
  EXPECT_EQ(to_string(r),
            "RegionRequest { src_x: 0.0, src_y: 0.0, src_w: 10.5, src_h: 7.25, out_w: 21, "
            "out_h: 14, compute_histogram: false }");
  // Near this size floats are 8 apart, so 123456789 is stored as 123456792, and 123456790 is the
  // shortest text that reads back as the same float. Small values are written out without an
  // exponent.
  r = {-8, 0.1f, 123456789.0f, 1e-7f, 0, 3, true};
  EXPECT_EQ(to_string(r),
            "RegionRequest { src_x: -8.0, src_y: 0.1, src_w: 123456790.0, src_h: 0.0000001, "
            "out_w: 0, out_h: 3, compute_histogram: true }");
}

// Stands for the device's largest texture side, so that plans can be tested without a device.
constexpr std::uint32_t kMax = 16384;

// Builds a request at the origin whose source area is the output size times `scale`, so the plan
// must find that scale again. No mask views are given.
RegionPlan plan_for(float scale, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t src_w,
                    std::uint32_t src_h, const AllAdjustments& block = {},
                    std::uint32_t max_side = kMax) {
  RegionRequest r{0, 0, scale * out_w, scale * out_h, out_w, out_h, false};
  return plan_region(r, src_w, src_h, mip_count_for(src_w, src_h), block, 0, max_side);
}

TEST(RegionPlanTest, ReadsTheLevelAtMostTwiceAsFineAsTheOutput) {
  struct Case {
    float scale;
    std::uint32_t src_w, src_h, level;
  } const cases[] = {
      {1.0f, 4000, 3000, 0},     {1.5f, 4000, 3000, 0}, {1.999f, 4000, 3000, 0},
      {2.0f, 4000, 3000, 1},     {5.0f, 4000, 3000, 2}, {0.25f, 4000, 3000, 0},
      {8000.0f, 4000, 3000, 11},  // capped at the last level
      {5.0f, 1, 1, 0},            // a one-level source
  };
  // The level is the whole part of log2(scale), held between 0 and the last level. Scale 5 reads
  // level 2 and leaves a reduction of 1.25; scale 8000 would ask for level 12, but 4000x3000 ends
  // at level 11.
  for (const auto& c : cases) {
    const RegionPlan p = plan_for(c.scale, 100, 75, c.src_w, c.src_h);
    EXPECT_EQ(p.mip_level, c.level) << "scale " << c.scale;
    EXPECT_FLOAT_EQ(p.scale, c.scale);
  }
}

TEST(RegionPlanTest, ApronIsTheLargestNeededRadiusWithinTheDevice) {
  AllAdjustments clarity;
  clarity.global.clarity = 10;
  AllAdjustments clarity_structure = clarity;
  // A negative amount needs its blur as much as a positive one.
  clarity_structure.global.structure = -5;
  AllAdjustments all = clarity_structure;
  all.global.luma_noise_reduction = 3;  // the sharpness blur

  // Virtual short side 2160: v = 2.
  RegionPlan p = plan_for(2, 100, 50, 8640, 4320, clarity);
  EXPECT_FLOAT_EQ(p.virtual_w, 4320);
  EXPECT_FLOAT_EQ(p.virtual_h, 2160);
  EXPECT_FLOAT_EQ(p.v, 2);
  EXPECT_EQ(p.apron, 16u);
  // The structure radius, 40 * v = 80, is the larger one and decides. The apron is the maximum of
  // the radii, not their sum.
  EXPECT_EQ(plan_for(2, 100, 50, 8640, 4320, clarity_structure).apron, 80u);

  // Virtual short side 54: v is held at 0.1.
  p = plan_for(2, 20, 10, 216, 108, all);
  EXPECT_FLOAT_EQ(p.v, 0.1f);
  EXPECT_EQ(p.sharpness_radius, 1u);
  EXPECT_EQ(p.clarity_radius, 1u);
  EXPECT_EQ(p.structure_radius, 4u);
  EXPECT_EQ(p.apron, 4u);

  // No blur, no apron.
  EXPECT_EQ(plan_for(1, 100, 50, 8640, 4320).apron, 0u);

  // The padded input must still fit the device.
  EXPECT_EQ(plan_for(1, kMax, 10, 8640, 4320, clarity_structure).apron, 0u);
  EXPECT_EQ(plan_for(0.5f, kMax - 100, 10, 8640, 4320, clarity_structure).apron, 50u);
  EXPECT_EQ(plan_for(0.5f, 10, kMax - 101, 8640, 4320, clarity_structure).apron, 50u);
}

TEST(RegionPlanTest, PadsTheRegionAndFindsIdentity) {
  AllAdjustments clarity;
  clarity.global.clarity = 1;
  // v = 4320 / 2 / 1080 = 2: apron 16 output pixels, 32 source pixels at scale 2.
  RegionRequest r{100, 40, 200, 100, 100, 50, false};
  RegionPlan p = plan_region(r, 8640, 4320, 14, clarity, 0, kMax);
  EXPECT_EQ(p.apron, 16u);
  EXPECT_EQ(p.padded_w, 132u);
  EXPECT_EQ(p.padded_h, 82u);
  EXPECT_FLOAT_EQ(p.origin_x, 100 - 32);
  EXPECT_FLOAT_EQ(p.origin_y, 40 - 32);
  EXPECT_FALSE(p.identity);  // mip 1

  // Identity needs level 0, scale 1 within 1e-6 and a whole padded origin.
  const AllAdjustments none;
  struct Case {
    float x, y, scale;
    const AllAdjustments* block;
    bool identity;
  } const cases[] = {
      {0, 0, 1, &none, true},
      {-8, 12, 1, &clarity, true},  // apron 3 at scale 1
      {3.5f, 0, 1, &none, false},
      {0, 0.25f, 1, &none, false},
      {0, 0, 1.5f, &none, false},
      {0, 0, 1.0000001f, &none, true},
      {0, 0, 1.0000001f, &clarity, false},  // the apron moves the origin off the grid
  };
  for (const auto& c : cases) {
    // The source is 400x300, so with clarity v is 300 / 1080 = 0.278 and the radius 2.2, rounded
    // up to 3. The origin -8 becomes -11, which is still whole.
    RegionRequest q{c.x, c.y, 50 * c.scale, 50 * c.scale, 50, 50, false};
    EXPECT_EQ(plan_region(q, 400, 300, 9, *c.block, 0, kMax).identity, c.identity)
        << c.x << "," << c.y << " scale " << c.scale;
  }
}

TEST(RegionPlanTest, MasksCountUpToTheViewsGiven) {
  AllAdjustments block;
  block.mask_count = 6;
  block.mask_adjustments[5].structure = 1;  // beyond the four views: ignored
  // NaN differs from zero, so the fourth mask still asks for the sharpness blur. It lies just
  // within the four views.
  block.mask_adjustments[3].sharpness = std::numeric_limits<float>::quiet_NaN();
  block.global.color_noise_reduction = std::numeric_limits<float>::quiet_NaN();  // not > 0
  RegionRequest r{0, 0, 100, 100, 100, 100, false};
  RegionPlan p = plan_region(r, 1000, 1000, 10, block, 4, kMax);
  EXPECT_EQ(p.mask_count, 4u);
  EXPECT_TRUE(p.blurs.sharpness);
  EXPECT_FALSE(p.blurs.clarity);
  EXPECT_FALSE(p.blurs.structure);
  // With six views the last mask takes part, and its structure setting turns the blur on.
  EXPECT_EQ(plan_region(r, 1000, 1000, 10, block, 6, kMax).blurs.structure, true);
}

// ---------------------------------------------------------------------------------------------
// On the GPU.

class RegionGpuTest : public testing::ProcessorTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty source.
  ResidentSource upload(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    auto s = upload_resident_source(*processor_, rgba, w, h);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(s).value() : ResidentSource{};
  }

  // Runs the resample shader alone into a w × h half-float texture and reads it back, 4 floats a
  // texel.
  std::vector<float> resample(const ResidentSource& src, detail::ResampleParams params) {
    detail::ProcessorAccess a{*processor_};
    detail::ErrorScope scope;
    const std::uint32_t w = params.out_w, h = params.out_h;
    auto dst = detail::make_texture(
        a.vk(), "Test Resample", VK_IMAGE_TYPE_2D, VK_FORMAT_R16G16B16A16_SFLOAT, {w, h, 1},
        VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, scope);
    // Eight bytes a texel: four channels of two bytes.
    auto out = detail::make_buffer(a.vk(), "Test Readback", VkDeviceSize{w} * h * 8,
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT, scope);
    detail::DescriptorSet set(a, a.pipelines().resample_layout, scope);
    EXPECT_FALSE(scope.finish());
    // Stops before anything is recorded when a resource could not be made. The tests notice the
    // empty result by its size.
    if (scope.finish()) return {};
    set.sampled(0, src.view).storage_image(1, dst->view).uniform(2, a.resample_params()).commit();
    detail::OneShot once(a.vk().device, a.command_pool());
    VkCommandBuffer cb = once.begin(scope);
    // The new image has to be in GENERAL before the shader stores into it.
    detail::to_general(cb, *dst);
    // The parameters are written as part of the command buffer, ahead of the dispatch that reads
    // them.
    detail::update_buffer(cb, a.resample_params(), &params, sizeof params);
    // Groups cover 8x8 texels and their number is rounded up, so a width of 9 takes two groups and
    // the last column is not lost.
    detail::bind_and_dispatch(cb, a.pipelines().resample, set, (w + 7) / 8, (h + 7) / 8);
    // The copy may only start once the shader's writes are finished and visible.
    detail::full_barrier(cb);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, dst->image, VK_IMAGE_LAYOUT_GENERAL, out->buffer, 1, &c);
    // Makes the copied data visible to the CPU, which the wait alone does not do.
    detail::memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    once.submit_and_wait(a.vk().queue, scope);
    EXPECT_FALSE(scope.finish());
    std::vector<float> texels(std::size_t{w} * h * 4);
    const auto* half = static_cast<const std::uint16_t*>(out->mapped);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = detail::half_to_float(half[i]);
    return texels;
  }

  // The 8-bit texels of one mip level. At scale 2^L on level L every output centre lands on a
  // texel centre, where the Catmull-Rom weights are (0, 1, 0, 0): an exact read.
  std::vector<std::uint8_t> level_bytes(const ResidentSource& src, std::uint32_t level) {
    const std::uint32_t w = std::max(src.width >> level, 1u), h = std::max(src.height >> level, 1u);
    // The identity flag stays 0 even for level 0, so the read goes through the filter. With scale
    // 2^L the division by 2^L cancels it, and output x falls exactly on texel x.
    auto f = resample(src, {0, 0, static_cast<float>(1u << level), level, w, h, 0, 0});
    std::vector<std::uint8_t> bytes(f.size());
    // The error of a half is far below half a byte step, so rounding gives back the stored byte.
    for (std::size_t i = 0; i < f.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(std::lround(f[i] * 255.0f));
    return bytes;
  }
};

TEST_F(RegionGpuTest, MipLevelsAreBoxMeansOfTheLevelAbove) {
  struct Case {
    std::uint32_t w, h;
  } const cases[] = {{5, 5}, {1, 5}, {7, 3}};
  // Odd sides and a side of 1 are where halving is not even: 7x3 becomes 3x1 and then 1x1.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto px = noise_rgba(c.w, c.h, c.w * 31 + c.h);
    const ResidentSource s = upload(px, c.w, c.h);
    ASSERT_EQ(s.mip_count, mip_count_for(c.w, c.h));
    // Also proves the reading method: if level 0 comes back byte for byte, the other levels can be
    // read in the same way.
    EXPECT_EQ(level_bytes(s, 0), px);
    std::vector<std::uint8_t> above = px;
    std::uint32_t aw = c.w, ah = c.h;
    for (std::uint32_t level = 1; level < s.mip_count; ++level) {
      // Sides are halved rounding down but never below 1, so 1x5 becomes 1x2 and then 1x1.
      const std::uint32_t w = std::max(aw / 2, 1u), h = std::max(ah / 2, 1u);
      const auto got = level_bytes(s, level);
      ASSERT_EQ(got.size(), std::size_t{w} * h * 4);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          for (std::uint32_t ch = 0; ch < 4; ++ch) {
            // Clamps to the last texel. In a level one texel wide, column 2x + 1 does not exist,
            // and column 0 counts twice. In one of width 5, columns 0 to 3 are used and column 4
            // is not.
            const auto at = [&](std::uint32_t xx, std::uint32_t yy) {
              return above[(std::size_t{std::min(yy, ah - 1)} * aw + std::min(xx, aw - 1)) * 4 +
                           ch];
            };
            const double mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                 at(2 * x + 1, 2 * y + 1)) /
                                4.0;
            // Exact except where the mean is halfway between two bytes.
            EXPECT_NEAR(got[(std::size_t{y} * w + x) * 4 + ch], mean, 0.5 + 1e-6)
                << "level " << level << " (" << x << "," << y << ") channel " << ch;
          }
      // Goes on from the level read back from the GPU and not from the computed means, so that
      // rounding does not add up from level to level.
      above = got;
      aw = w;
      ah = h;
    }
  }
}

TEST_F(RegionGpuTest, UploadRefusesBadSizes) {
  const std::uint32_t max = processor_->context().limits.max_texture_dimension_2d;
  // One byte less than 5x5 RGBA needs.
  std::vector<std::uint8_t> px(5 * 5 * 4 - 1);
  auto short_buffer = upload_resident_source(*processor_, px, 5, 5);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().kind, GpuError::Kind::Other);
  EXPECT_EQ(short_buffer.error().message(), "Tampon RGBA de 99 octets pour 5x5");

  // The buffers match their sizes, so the size itself is refused. A side of 0 is reported with the
  // same kind and text as one above the limit.
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {max + 1, 1u}}) {
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
    auto r = upload_resident_source(*processor_, bytes, w, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GpuError::Kind::OutOfMemory);
    EXPECT_EQ(r.error().text,
              fmt::format("Source {}x{} hors limites GPU (max {}x{})", w, h, max, max));
  }
}

// The value the shader should find for a byte: 128 is stored as 0x3804 and read as 0.501953125,
// slightly more than 128 / 255.
float to_input_half(std::uint8_t b) {
  return detail::half_to_float(detail::float_to_half_soft(b / 255.0f));
}

TEST_F(RegionGpuTest, IdentityResampleCopiesAndRepeatsTheEdges) {
  const std::uint32_t w = 20, h = 12;
  std::vector<std::uint8_t> px(w * h * 4);
  // Every byte value, since the copy must round each one as the CPU conversion does.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
  const ResidentSource s = upload(px, w, h);
  // The output starts 8 pixels left of and above the picture and ends inside it, at column 15 and
  // row 7. The repeated edges are therefore the left and top ones.
  const std::uint32_t ow = 24, oh = 16;
  const auto got = resample(s, {-8, -8, 1, 0, ow, oh, 1, 0});
  ASSERT_EQ(got.size(), std::size_t{ow} * oh * 4);
  for (std::uint32_t y = 0; y < oh; ++y)
    for (std::uint32_t x = 0; x < ow; ++x) {
      // The subtraction is done in int, since x - 8 would wrap in unsigned arithmetic. Column 3
      // gives -5 and reads column 0; column 23 reads column 15.
      const std::uint32_t sx = std::min(std::max<int>(int(x) - 8, 0), int(w) - 1);
      const std::uint32_t sy = std::min(std::max<int>(int(y) - 8, 0), int(h) - 1);
      for (int ch = 0; ch < 4; ++ch)
        // Exactly the half the full-frame render converts on the CPU.
        ASSERT_EQ(got[(y * ow + x) * 4 + ch], to_input_half(px[(sy * w + sx) * 4 + ch]))
            << x << "," << y;
    }
}

// The filter as specified, on the CPU, over one level given as bytes.
std::array<float, 4> catmull_rom(const std::vector<std::uint8_t>& level, std::uint32_t lw,
                                 std::uint32_t lh, std::uint32_t lod, float sx, float sy,
                                 float scale, std::uint32_t x, std::uint32_t y) {
  // The weights of the four taps at distance t past the second one. They add up to 1; at t = 0.5
  // they are -0.0625, 0.5625, 0.5625 and -0.0625. The negative ones make overshoot possible.
  const auto weights = [](float t) {
    return std::array<float, 4>{
        -0.5f * t * t * t + t * t - 0.5f * t, 1.5f * t * t * t - 2.5f * t * t + 1.0f,
        -1.5f * t * t * t + 2.0f * t * t + 0.5f * t, 0.5f * t * t * t - 0.5f * t * t};
  };
  const float inv = 1.0f / static_cast<float>(1u << lod);
  // Takes the centre of the output pixel to source pixels, then to the level, then to texel
  // indices. With sx 10, scale 5 and level 2, pixel 0 gives 12.5 / 4 - 0.5 = 2.625: base texel 2
  // and t = 0.625.
  const float lx = (sx + (x + 0.5f) * scale) * inv - 0.5f;
  const float ly = (sy + (y + 0.5f) * scale) * inv - 0.5f;
  // Rounds down, not towards zero, so t stays between 0 and 1 left of the picture as well: -5.375
  // has base -6 and t = 0.625.
  const float bx = std::floor(lx), by = std::floor(ly);
  const auto wx = weights(lx - bx), wy = weights(ly - by);
  std::array<float, 4> acc{};
  for (int j = 0; j < 4; ++j) {
    // The taps run from one before the base to two after it. Those outside the level read its
    // nearest edge texel.
    const int row = std::clamp(int(by) + j - 1, 0, int(lh) - 1);
    for (int i = 0; i < 4; ++i) {
      const int col = std::clamp(int(bx) + i - 1, 0, int(lw) - 1);
      for (int ch = 0; ch < 4; ++ch)
        acc[ch] += level[(std::size_t(row) * lw + col) * 4 + ch] / 255.0f * wx[i] * wy[j];
    }
  }
  // Clamped after the sum. Clamping single taps would remove the negative parts and change the
  // filter.
  for (float& v : acc) v = std::clamp(v, 0.0f, 1.0f);
  return acc;
}

TEST_F(RegionGpuTest, FilteredResampleIsCatmullRomOnTheChosenLevel) {
  const std::uint32_t w = 37, h = 29;
  const auto px = noise_rgba(w, h, 99);
  const ResidentSource s = upload(px, w, h);
  struct Case {
    float x, y, scale;
    std::uint32_t level, ow, oh;
  } const cases[] = {
      {0, 0, 1.5f, 0, 24, 19},           // reduction on level 0
      {-5.25f, 3.5f, 0.75f, 0, 30, 20},  // enlargement, past the left edge
      {2.0f, -4.0f, 2.5f, 1, 16, 13},    // level 1, remaining scale 1.25
      {10.0f, 7.0f, 5.0f, 2, 6, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " level " << c.level);
    // The level comes from the GPU, so an error in the mip levels does not show here; this test is
    // about the filter alone.
    const auto level = level_bytes(s, c.level);
    const std::uint32_t lw = std::max(w >> c.level, 1u), lh = std::max(h >> c.level, 1u);
    const auto got = resample(s, {c.x, c.y, c.scale, c.level, c.ow, c.oh, 0, 0});
    ASSERT_EQ(got.size(), std::size_t{c.ow} * c.oh * 4);
    for (std::uint32_t y = 0; y < c.oh; ++y)
      for (std::uint32_t x = 0; x < c.ow; ++x) {
        const auto want = catmull_rom(level, lw, lh, c.level, c.x, c.y, c.scale, x, y);
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_NEAR(got[(y * c.ow + x) * 4 + ch], want[ch], 0.001f) << x << "," << y;
      }
  }
}

TEST_F(RegionGpuTest, FilteredResampleKeepsConstantsAndStaysInRange) {
  const std::uint32_t w = 16, h = 16;
  std::vector<std::uint8_t> grey(w * h * 4, 37);
  const ResidentSource g = upload(grey, w, h);
  // Since the weights add up to 1, a constant picture must keep its value at any position, scale
  // and level, even past the edge.
  for (auto [scale, level] : {std::pair{1.5f, 0u}, {3.0f, 1u}, {0.4f, 0u}}) {
    const auto got = resample(g, {-5.3f, 2.7f, scale, level, 9, 7, 0, 0});
    for (float v : got) ASSERT_NEAR(v, 37 / 255.0f, 0.001f) << "scale " << scale;
  }
  // A black-to-white step overshoots under Catmull-Rom; the result is clamped.
  std::vector<std::uint8_t> step(w * h * 4);
  // The left eight columns are black and the right eight white, alpha included, so one range check
  // covers the four channels.
  for (std::uint32_t i = 0; i < w * h; ++i) std::fill_n(&step[i * 4], 4, (i % w) < w / 2 ? 0 : 255);
  const ResidentSource st = upload(step, w, h);
  const auto got = resample(st, {0.3f, 0, 0.6f, 0, 26, 4, 0, 0});
  // Start at the opposite ends, so that the first value replaces both.
  float lo = 1, hi = 0;
  for (float v : got) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 1.0f);
}

TEST_F(RegionGpuTest, RefusesEmptyAndOverSizeRegions) {
  const auto px = noise_rgba(8, 8);
  const ResidentSource s = upload(px, 8, 8);
  const std::uint32_t max = processor_->context().limits.max_texture_dimension_2d;
  // One request has no output width and the other a negative source width. Each gives a scale that
  // cannot be used, so they are refused before a plan matters.
  const RegionRequest empty[] = {{0, 0, 8, 8, 0, 8, false}, {0, 0, -1, 8, 8, 8, false}};
  for (const auto& r : empty) {
    auto out = render_region(*processor_, s, r, AllAdjustments{}, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GpuError::Kind::Other);
    EXPECT_EQ(out.error().message(), "Région vide : " + to_string(r));
  }
  auto big = render_region(*processor_, s, {0, 0, 8, 8, max + 1, 8, false}, AllAdjustments{}, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, GpuError::Kind::OutOfMemory);
  EXPECT_EQ(big.error().text, fmt::format("Sortie {}x8 au-delà du GPU (max {})", max + 1, max));
  // The refusals come before any texture is taken, so nothing may be left in the pool.
  EXPECT_EQ(processor_->texture_pool().size(), 0u);
}

TEST_F(RegionGpuTest, UploadsTheBlockForTheRegion) {
  const std::uint32_t w = 300, h = 200;
  const auto px = noise_rgba(w, h);
  const ResidentSource s = upload(px, w, h);
  detail::ProcessorAccess a{*processor_};
  // The test looks at the parameters, not the pixels, so the placeholder can serve as both masks.
  const VkImageView mask = a.placeholder_mask_view();
  const std::vector<VkImageView> views{mask, mask};

  AllAdjustments block;
  block.mask_count = 3;
  block.mask_adjustments[1].dehaze = 0.5f;  // dehaze on a mask alone
  block.mask_adjustments[2].uv_sx = 42;     // beyond the views: left as it is
  // Structure asks for a blur and so for an apron, which makes the padded origin differ from the
  // requested one.
  block.global.structure = 1;
  // 100x50 source pixels into 50x25: scale 2, so level 1. The virtual frame is 150x100.
  const RegionRequest r{30, 20, 100, 50, 50, 25, false};
  auto out = render_region(*processor_, s, r, block, views);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out.value().mip_level, 1u);
  EXPECT_FLOAT_EQ(out.value().scale, 2);
  // v = 0.1 (virtual short side 100): structure radius 4.
  EXPECT_EQ(out.value().apron, 4u);

  AllAdjustments uploaded;
  std::memcpy(&uploaded, a.adjustments().mapped, sizeof uploaded);
  EXPECT_EQ(uploaded.mask_count, 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const MaskAdjustments& m = uploaded.mask_adjustments[i];
    // A step of one output pixel covers two source pixels, so the scale is 2 / 300 across. The
    // offset is the centre of the first padded pixel: 30 - 4 * 2 + 1 = 23, over 300.
    EXPECT_FLOAT_EQ(m.uv_sx, 2.0f / w);
    EXPECT_FLOAT_EQ(m.uv_sy, 2.0f / h);
    EXPECT_FLOAT_EQ(m.uv_ox, (30 - 8 + 1.0f) / w);  // padded origin plus half a pixel
    EXPECT_FLOAT_EQ(m.uv_oy, (20 - 8 + 1.0f) / h);
  }
  EXPECT_EQ(uploaded.mask_adjustments[2].uv_sx, 42);
  // The haze estimate is the one kept with the source. The region's own pixels would give another
  // result as the view moves.
  EXPECT_EQ(uploaded.haze.air, s.haze.air);
  EXPECT_EQ(uploaded.haze.plane_w, static_cast<float>(s.haze.plane_w));
  EXPECT_EQ(uploaded.haze.plane_h, static_cast<float>(s.haze.plane_h));
  EXPECT_FLOAT_EQ(uploaded.haze.uv_ox, (30 - 8 + 1.0f) / w);

  HazePlane plane;
  std::memcpy(&plane, a.haze_plane().mapped, sizeof plane);
  ASSERT_EQ(s.haze.plane.size(), std::size_t{s.haze.plane_w} * s.haze.plane_h);
  // The cells beyond the estimate must be zero, not left from earlier use.
  for (std::size_t i = 0; i < kHazePlaneCells; ++i)
    ASSERT_EQ(plane.values[i], i < s.haze.plane.size() ? s.haze.plane[i] : 0.0f) << i;

  FrameParams frame;
  std::memcpy(&frame, a.frame_params().mapped, sizeof frame);
  EXPECT_FLOAT_EQ(frame.virtual_w, 150);
  EXPECT_FLOAT_EQ(frame.virtual_h, 100);
  // The frame origin is that of the requested region in output pixels, 30 / 2 = 15, without the
  // apron, which is passed separately. The resample origin below does include it: 30 - 8 = 22.
  EXPECT_FLOAT_EQ(frame.origin_x, 15);
  EXPECT_FLOAT_EQ(frame.origin_y, 10);
  EXPECT_EQ(frame.apron_x, 4u);
  EXPECT_EQ(frame.apron_y, 4u);

  detail::ResampleParams rp;
  std::memcpy(&rp, a.resample_params().mapped, sizeof rp);
  EXPECT_FLOAT_EQ(rp.src_x, 22);
  EXPECT_FLOAT_EQ(rp.src_y, 12);
  EXPECT_EQ(rp.level, 1u);
  // 50 and 25 output pixels plus an apron of 4 on both sides.
  EXPECT_EQ(rp.out_w, 58u);
  EXPECT_EQ(rp.out_h, 33u);
  EXPECT_EQ(rp.identity, 0u);

  // Without dehaze anywhere the haze plane stays as the last render left it.
  std::memset(a.haze_plane().mapped, 0x5a, a.haze_plane().size);
  block.mask_adjustments[1].dehaze = 0;
  out = render_region(*processor_, s, r, block, views);
  ASSERT_TRUE(out) << out.error().message();
  const auto* bytes = static_cast<const std::uint8_t*>(a.haze_plane().mapped);
  EXPECT_TRUE(std::all_of(bytes, bytes + a.haze_plane().size, [](auto b) { return b == 0x5a; }));
}

TEST_F(RegionGpuTest, PooledTexturesServeTheNextFrame) {
  const auto px = noise_rgba(64, 48);
  const ResidentSource s = upload(px, 64, 48);
  AllAdjustments block;
  block.global.sharpness = 1;
  block.global.clarity = 1;
  block.global.structure = 1;
  // Scale 1 with all three blurs and a histogram, so that the render takes as many pooled textures
  // as the blurs can ask for.
  const RegionRequest r{3, 2, 40, 30, 40, 30, true};
  TexturePool& pool = processor_->texture_pool();

  auto first = render_region(*processor_, s, r, block, {});
  ASSERT_TRUE(first) << first.error().message();
  const std::uint32_t apron = first.value().apron;
  // The virtual short side of 48 holds v at 0.1, so the apron is 4 and the padded size 48x38. At 8
  // bytes a texel that is 14,592 bytes; five of them and the 4,800 bytes of output make 77,760.
  const std::uint64_t padded = std::uint64_t{40 + 2 * apron} * (30 + 2 * apron) * 8;
  // Five textures of the padded key, one output.
  EXPECT_EQ(pool.size(), 6u);
  EXPECT_EQ(pool.total_bytes(), 5 * padded + 40 * 30 * 4);

  auto second = render_region(*processor_, s, r, block, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(pool.size(), 6u);  // new textures would have joined the pooled ones
  // Reused textures still hold the first frame. Equal pixels show that nothing of it reaches the
  // second one.
  EXPECT_EQ(second.value().pixels, first.value().pixels);

  // The histogram counts the pixels returned.
  const GpuHistogram& hist = *second.value().histogram;
  EXPECT_EQ(hist.total, 40u * 30u);
  std::array<std::uint32_t, 256> red{};
  // Red is the first byte of each group of four.
  for (std::size_t i = 0; i < second.value().pixels.size(); i += 4) ++red[second.value().pixels[i]];
  EXPECT_EQ(hist.red, red);
}

TEST_F(RegionGpuTest, ReadsBackRowsWithoutPadding) {
  const std::uint32_t w = 80, h = 9;
  const auto px = noise_rgba(w, h);
  const ResidentSource s = upload(px, w, h);
  // 64 pixels: rows of exactly 256 bytes; 65: 512-byte staging rows of which 260 are kept.
  for (std::uint32_t out_w : {64u, 65u}) {
    auto out = render_region(*processor_, s, {0, 0, float(out_w), 9, out_w, 9, false},
                             AllAdjustments{}, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out.value().pixels.size(), std::size_t{out_w} * 9 * 4);
    EXPECT_EQ(out.value().width, out_w);
    EXPECT_EQ(out.value().height, 9u);
    EXPECT_EQ(out.value().apron, 0u);
    // A second render one column to the right shares all but one column with this one.
    auto shifted = render_region(*processor_, s, {1, 0, float(out_w), 9, out_w, 9, false},
                                 AllAdjustments{}, {});
    ASSERT_TRUE(shifted);
    // Column 1 of the first render shows the same source column as column 0 of the second. If
    // staging rows were read with a wrong length, the error would grow from row to row and the
    // comparison would fail. With 66 columns at most, the shifted region stays inside the 80-pixel
    // source.
    for (std::uint32_t y = 0; y < 9; ++y)
      ASSERT_EQ(0, std::memcmp(&out.value().pixels[(y * out_w + 1) * 4],
                               &shifted.value().pixels[y * out_w * 4], (out_w - 1) * 4))
          << "row " << y;
  }
}

// The aim of the region render: at 1:1 it gives the pixels of the same area of a full-frame
// render, including effects that depend on the position in the frame and blurs near the edges.
TEST_F(RegionGpuTest, OneToOneRegionMatchesTheFullFrame) {
  // 216 / 1080 = 0.2, so the radii before rounding up are 0.4, 1.6 and 8.
  const std::uint32_t w = 240, h = 216;  // v = 0.2: blur radii 1, 2 and 8
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // A checker of blocks a blur radius wide, soft enough for the blurs not to stop at its
      // edges, over a gradient with one hard edge, and a little noise for the detail stages.
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const int checker = ((x / 6 + y / 6) % 2) ? 24 : -24;
      // A repeatable noise value from 0 to 15: the product wraps at 32 bits and its top four bits
      // are kept.
      const int n = static_cast<int>((x * 7919u + y * 104729u) * 2654435761u >> 28);
      p[0] = static_cast<std::uint8_t>(100 + checker + n + (x > w / 3 ? 60 : 0));
      // The constants keep the sums within a byte, from 36 to 218 here, so no value wraps and
      // makes an edge that was not intended.
      p[1] = static_cast<std::uint8_t>(60 + y * 120 / h + checker + n);
      p[2] = static_cast<std::uint8_t>(90 + checker + n);
      p[3] = 255;
    }
  const ResidentSource s = upload(px, w, h);

  FrontendAdjustments fa;
  fa.clarity = 100;
  fa.structure = 100;
  fa.sharpness = 50;
  fa.dehaze = 20;
  fa.exposure = 0.3f;
  fa.vignette_intensity = -40;
  fa.vignette_midpoint = 50;
  fa.vignette_feather = 50;
  fa.grain_amount = 30;
  fa.grain_size = 25;
  fa.grain_roughness = 50;
  const AllAdjustments block = build_all_adjustments(fa);
  // Vignette and grain depend on the position in the frame. If the conversion turned them off, the
  // test would pass without checking that the region passes on its origin.
  ASSERT_NE(block.global.vignette_amount, 0);
  ASSERT_NE(block.global.grain_amount, 0);

  // Lavapipe's first dispatch of the main pipeline in a process rounds a few values differently
  // (up to 2/255) from every later one, whichever render makes it; that one is not compared.
  ASSERT_TRUE(process(*processor_, px, w, h, block, false, {}, nullptr));
  auto full = process(*processor_, px, w, h, block, false, {}, nullptr);
  ASSERT_TRUE(full) << full.error().message();
  // Refers into `full`, which must outlive the loop.
  const auto& ref = full.value().pixels;

  struct Case {
    std::uint32_t x, y, ow, oh;
  } const cases[] = {
      {37, 21, 65, 40},          // inside, 65 wide: padded staging rows
      {0, 0, 50, 30},            // the apron reaches past the top-left corner
      {w - 64, h - 33, 64, 33},  // and past the bottom-right one
      {0, 0, w, h},              // the whole frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "region " << c.x << "," << c.y << " " << c.ow << "x" << c.oh);
    const RegionRequest r{float(c.x), float(c.y), float(c.ow), float(c.oh), c.ow, c.oh, false};
    auto out = render_region(*processor_, s, r, block, {});
    ASSERT_TRUE(out) << out.error().message();
    // The structure radius is the largest and is not cut, so the blurs have the neighbours they
    // need beyond the region's edge.
    EXPECT_EQ(out.value().apron, 8u);
    int worst = 0;
    std::size_t off = 0;
    for (std::uint32_t y = 0; y < c.oh; ++y)
      for (std::uint32_t x = 0; x < c.ow; ++x)
        for (std::uint32_t ch = 0; ch < 4; ++ch) {
          const int got = out.value().pixels[(std::size_t{y} * c.ow + x) * 4 + ch];
          // Adds the region's corner to find the same pixel in the frame. For the first case,
          // pixel 0,0 is number 21 * 240 + 37 = 5077.
          const int want = ref[((std::size_t{c.y} + y) * w + c.x + x) * 4 + ch];
          worst = std::max(worst, std::abs(got - want));
          off += got != want;
        }
    // One step is allowed for rounding on the way to bytes. The number of differing values is only
    // reported, to tell a stray pixel from a shifted picture.
    EXPECT_LE(worst, 1) << off << " channel values differ";
  }
}

}  // namespace
}  // namespace zv::gpu
