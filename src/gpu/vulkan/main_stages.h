// The stages of the main pass that a block needs, and the main pipeline built without the
// others. On a software device every branch of the shader costs its full price whatever the
// parameters, so a stage that changes no pixel is only free once it is compiled out.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gpu_internal.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu::detail {

// The bits of the shader's STAGES constant (shaders/main_stages.glsl).
enum MainStage : std::uint32_t {
  kStageChromaticAberration = 1u << 0,
  kStageNoiseReduction = 1u << 1,
  kStageSharpness = 1u << 2,
  kStageClarity = 1u << 3,
  kStageStructure = 1u << 4,
  kStageExposure = 1u << 5,
  kStageHaze = 1u << 6,
  kStageWhiteBalance = 1u << 7,
  kStageTone = 1u << 8,
  kStageBrightness = 1u << 9,
  kStageToneZones = 1u << 10,
  kStageHighlights = 1u << 11,
  kStageCalibration = 1u << 12,
  kStageHslBands = 1u << 13,
  kStageColorGrading = 1u << 14,
  kStageSaturationVibrance = 1u << 15,
  kStageMasks = 1u << 16,
  kStageLevels = 1u << 17,
  kStageFixedCurves = 1u << 18,
  kStagePointCurves = 1u << 19,
  kStageGrain = 1u << 20,
  kStageVignette = 1u << 21,
};
inline constexpr std::uint32_t kAllMainStages = 0xFFFFFFFFu;

// The stages that may change some pixel of a render of `block`, reading its mask_count and the
// first min(mask_count, 11) mask slots. A stage is left out only when the shader's own test
// would make it give back its input for every pixel; values that are not numbers keep it.
// Every stage while skipping is off (set_stage_skipping).
std::uint32_t main_stages(const AllAdjustments& block);

// Off, every render takes the pipeline with all stages: the reference the variants must equal.
void set_stage_skipping(bool on);

// The main pipeline with only `stages` (kAllMainStages: the one built with the set), built on
// first use and kept for the process. The full pipeline when a variant fails to build or the
// variants kept have reached their bound. Any thread.
ComputePipeline main_pipeline(const ProcessorAccess& a, std::uint32_t stages);

// The variants built so far, owned by the pipeline set.
struct MainVariants {
  std::mutex mutex;
  std::map<std::uint32_t, VkPipeline> pipelines;
};

// A compute pipeline of shaders/<shader>.comp on `layout`, with `spec` when given; an error
// text on failure.
std::optional<std::string> create_compute_pipeline(VkDevice dev, std::string_view shader,
                                                   const char* label, VkPipelineLayout layout,
                                                   const VkSpecializationInfo* spec,
                                                   VkPipeline& out);

}  // namespace zv::gpu::detail
