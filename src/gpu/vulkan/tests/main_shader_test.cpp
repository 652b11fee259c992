// The main pass on the device, for what the comparison with the CPU evaluation does not reach:
// coverage of ragged sizes with only placeholders bound, the eleven mask bindings, and the
// shifted reads of a region render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu_test_support.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/gpu/vulkan/region.h"

namespace zv::gpu {
namespace {

using testing::neutral_block;

struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Every byte in 16..255, so that a texel the pass never wrote (zero) cannot pass for the input.
Image random_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (auto& b : img.rgba) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(16 + (seed >> 24) % 240);
  }
  return img;
}

class MainShaderTest : public testing::ProcessorTest {
 protected:
};

TEST_F(MainShaderTest, NeutralEditGivesBackTheInputAtEverySize) {
  // No blur and no mask: bindings 3 to 13 and 16 to 18 all hold placeholders.
  const std::uint32_t sizes[][2] = {{1, 1}, {7, 5}, {8, 8}, {37, 21}, {65, 9}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1]);
    const Image img = random_image(s[0], s[1], s[0] * 31 + s[1]);
    auto out = process(*processor_, img.rgba, img.w, img.h, neutral_block(), false, {}, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out.value().pixels.size(), img.rgba.size());
    int worst_colour = 0, worst_alpha = 0;
    for (std::size_t i = 0; i < img.rgba.size(); ++i) {
      const int d = std::abs(int(out.value().pixels[i]) - int(img.rgba[i]));
      int& worst = i % 4 == 3 ? worst_alpha : worst_colour;
      worst = std::max(worst, d);
    }
    EXPECT_LE(worst_colour, 1);  // the dither and the 8-bit rounding
    EXPECT_EQ(worst_alpha, 0);
  }
}

TEST_F(MainShaderTest, EachMaskSlotReadsItsOwnBinding) {
  // Eleven masks, slot i covering only the columns 4i..4i+3 and darkening by its own exposure:
  // each band must show exactly its slot's value, so no slot may read another's texture.
  constexpr std::uint32_t kW = 4 * kMaxMasks, kH = 6;
  std::vector<MaskTexture> masks;
  std::vector<VkImageView> views;
  AllAdjustments b = neutral_block();
  b.mask_count = kMaxMasks;
  for (std::uint32_t i = 0; i < kMaxMasks; ++i) {
    std::vector<std::uint8_t> plane(std::size_t{kW} * kH, 0);
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 4 * i; x < 4 * i + 4; ++x) plane[std::size_t{y} * kW + x] = 255;
    auto m = upload_mask_texture(*processor_, plane, kW, kH);
    ASSERT_TRUE(m) << m.error();
    views.push_back(m.value().view);
    masks.push_back(std::move(m.value()));
    b.mask_adjustments[i].exposure = -0.25f * float(i + 1);
    b.mask_adjustments[i].opacity = 1.0f;
  }
  std::vector<std::uint8_t> grey(std::size_t{kW} * kH * 4, 200);
  auto out = process(*processor_, grey, kW, kH, b, false, views, nullptr);
  ASSERT_TRUE(out) << out.error().message();

  const auto decode = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const auto encode = [](double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  };
  for (std::uint32_t x = 0; x < kW; ++x) {
    const double lin = decode(200.0 / 255.0) * std::exp2(-0.25 * double(x / 4 + 1));
    const int want = static_cast<int>(std::lround(encode(lin) * 255.0));
    for (std::uint32_t y = 0; y < kH; ++y) {
      const std::uint8_t* px = &out.value().pixels[(std::size_t{y} * kW + x) * 4];
      for (int k = 0; k < 3; ++k)
        EXPECT_LE(std::abs(int(px[k]) - want), 1) << "pixel " << x << "," << y << " slot " << x / 4;
    }
  }
}

TEST_F(MainShaderTest, RegionReadsChromaticAberrationThroughItsApron) {
  // The shifted reads go through the input texture (region plus apron) while the shift grows
  // from the centre of the virtual frame, so at scale 1 a region equals the same rectangle of
  // the full frame. The structure blur's apron of 8 (short side 216: v = 0.2) holds every shifted
  // read: at most 0.045 × 161 px; reads past the apron would clamp at the region's own edge.
  AllAdjustments b = neutral_block();
  b.global.chromatic_aberration_red_cyan = 0.045f;
  b.global.chromatic_aberration_blue_yellow = -0.04f;
  b.global.structure = 0.5f;
  const Image img = random_image(240, 216, 77);
  auto full = process(*processor_, img.rgba, img.w, img.h, b, false, {}, nullptr);
  ASSERT_TRUE(full) << full.error().message();

  auto source = upload_resident_source(*processor_, img.rgba, img.w, img.h);
  ASSERT_TRUE(source) << source.error().message();
  struct Rect {
    std::uint32_t x, y, w, h;
  } const rects[] = {{150, 20, 41, 27}, {0, 0, 30, 26}, {200, 180, 40, 36}};
  for (const Rect& r : rects) {
    SCOPED_TRACE(::testing::Message()
                 << "region " << r.x << "," << r.y << " " << r.w << "x" << r.h);
    const RegionRequest req{float(r.x), float(r.y), float(r.w), float(r.h), r.w, r.h, false};
    auto region = render_region(*processor_, source.value(), req, b, {});
    ASSERT_TRUE(region) << region.error().message();
    ASSERT_EQ(region.value().pixels.size(), std::size_t{r.w} * r.h * 4);
    ASSERT_EQ(region.value().apron, 8u);
    int worst = 0;
    for (std::uint32_t y = 0; y < r.h; ++y)
      for (std::uint32_t x = 0; x < r.w; ++x)
        for (std::uint32_t k = 0; k < 4; ++k) {
          const int want = full.value().pixels[((std::size_t{y} + r.y) * img.w + x + r.x) * 4 + k];
          const int got = region.value().pixels[(std::size_t{y} * r.w + x) * 4 + k];
          worst = std::max(worst, std::abs(got - want));
        }
    EXPECT_EQ(worst, 0);
  }
}

}  // namespace
}  // namespace zv::gpu
