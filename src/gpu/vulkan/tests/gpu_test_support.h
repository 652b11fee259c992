// Shared by the GPU tests: validation layers on for the whole test program, set before the
// context is first created.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu::testing {

inline const bool kValidationRequested = [] {
  ::setenv("ZELVIO_VK_VALIDATION", "1", 0);  // a caller may turn them off
  // The software device takes every core by default; the test programs run side by side.
  ::setenv("LP_NUM_THREADS", "4", 0);
  return true;
}();

inline bool validation_layer_installed() {
  return std::filesystem::exists(
      "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
}

template <class Block>
void identity_curves(Block& b) {
  for (Point* c : {b.luma_curve, b.red_curve, b.green_curve, b.blue_curve}) {
    c[0] = Point{0, 0, 0, 0};
    c[1] = Point{255, 255, 0, 0};
  }
  b.luma_curve_count = b.red_curve_count = b.green_curve_count = b.blue_curve_count = 2;
}

// Every effect off, written field by field as the packers would leave a neutral edit, so that a
// test edits the shader's inputs directly.
inline AllAdjustments neutral_block() {
  AllAdjustments b;
  GlobalAdjustments& g = b.global;
  g.negative_red_balance = g.negative_green_balance = g.negative_blue_balance = 1.0f;
  g.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  g.wb_matrix = Mat3x3::identity();
  g.vignette_midpoint = 0.5f;
  g.vignette_feather = 0.5f;
  g.grain_size = 1.0f;
  g.color_grading_blending = 0.5f;
  for (LevelsChannel* ch : {&g.levels.rgb, &g.levels.red, &g.levels.green, &g.levels.blue})
    *ch = LevelsChannel{0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0, 0};
  identity_curves(g);
  g.curves_mode = 0.0f;
  for (MaskAdjustments& m : b.mask_adjustments) {
    identity_curves(m);
    m.color_grading_blending = 1.0f;
  }
  b.mask_atlas_cols = 1;
  b.tone.saturation = 1.0f;
  for (int t = 0; t < 5; ++t)
    for (int j = 0; j < 256; ++j) b.curves.values[256 * t + j] = static_cast<float>(j) / 255.0f;
  return b;
}

// A processor for each test, skipped without a Vulkan device; the validation layers must stay
// silent for the whole test.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gpu_context()) GTEST_SKIP() << "no GPU context";
    messages_before_ = validation_message_count();
    processor_ = create_gpu_processor();
    ASSERT_NE(processor_, nullptr);
  }
  void TearDown() override {
    if (!processor_) return;
    processor_.reset();
    EXPECT_EQ(validation_message_count(), messages_before_) << "validation layer messages";
  }
  std::unique_ptr<GpuProcessor> processor_;
  std::uint64_t messages_before_ = 0;
};

}  // namespace zv::gpu::testing
