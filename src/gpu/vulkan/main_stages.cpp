/*
 * Works out which stages of the main compute pass a set of adjustments can affect, and supplies a
 * pipeline specialised to them. main_stages folds the photo's settings, the tone block and the
 * masks in use into one word of bits; main_pipeline uses that word as the key of a shared map and
 * compiles a variant when the key is not there. Variants are built on the full pipeline's layout,
 * so the same descriptor set fits either, and the full pipeline is the fallback. A mutex guards
 * the map and the skipping switch is atomic, so several renders may ask at once.
 */
#include "main_stages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>

#include "zelvio/core/log.h"

namespace zv::gpu::detail {
namespace {

constexpr const char* kTarget = "zelvio_lib::gpu::gpu_processor";
// Enough for every edit a session touches; past it, renders take the full pipeline.
constexpr std::size_t kMaxVariants = 64;

// Relaxed order is enough: the flag stands alone and publishes no other data.
std::atomic<bool> g_skipping{true};

// As the shader reads the grading values: only finite values within [lo, hi] count.
float sanitised(float v, float lo, float hi) {
  // An out-of-range value counts as 0 rather than being clamped: with limits -1 and 1, 0.4 stays
  // 0.4 but 1.5 gives 0.
  return (!std::isnan(v) && v >= lo && v <= hi) ? v : 0.0f;
}

// The shader's own test for a grading that changes nothing, on the photo's block or a mask's.
template <class Block>
bool grading_acts(const Block& a) {
  float strongest = 0.0f;
  for (const ColorGradeSettings* z :
       {&a.color_grading_shadows, &a.color_grading_midtones, &a.color_grading_highlights})
    strongest = std::max({strongest, std::fabs(sanitised(z->saturation, -1.0f, 1.0f)),
                          std::fabs(sanitised(z->luminance, -1.0f, 1.0f))});
  // Grading needs both a zone with some strength and some blending; a saturation of -0.3 counts as
  // 0.3, but with blending at 0 the stage stays out.
  return strongest > 0.000001f && sanitised(a.color_grading_blending, 0.0f, 1.0f) > 0.000001f;
}

// `bands` must point at eight or more entries.
bool hsl_acts(const HslColor* bands) {
  return std::any_of(bands, bands + 8, [](const HslColor& b) {
    return b.hue != 0 || b.saturation != 0 || b.luminance != 0;
  });
}

// The stages of one adjustment pass, the photo's own or a mask's.
template <class Block>
std::uint32_t pass_stages(const Block& a) {
  std::uint32_t s = 0;
  // Bits are only ever added, so several settings can feed one stage.
  const auto on = [&s](std::uint32_t stage, bool acts) {
    if (acts) s |= stage;
  };
  // Comparing with != 0 keeps a stage for negative values and for NaN as well.
  on(kStageSharpness, a.sharpness != 0);
  on(kStageClarity, a.clarity != 0);
  on(kStageStructure, a.structure != 0);
  on(kStageExposure, a.exposure != 0);
  on(kStageHaze, a.dehaze != 0);
  on(kStageWhiteBalance, a.temperature != 0 || a.tint != 0);
  on(kStageBrightness, a.brightness != 0);
  on(kStageToneZones, a.contrast != 0 || a.shadows != 0 || a.whites != 0 || a.blacks != 0);
  on(kStageHighlights, a.highlights != 0);
  on(kStageHslBands, hsl_acts(a.hsl));
  on(kStageColorGrading, grading_acts(a));
  on(kStageSaturationVibrance, a.saturation != 0 || a.vibrance != 0);
  return s;
}

// Exactly the identity the packers write; the shader's own test allows 0.1 either way, so this
// is the narrower of the two.
bool default_curves(const GlobalAdjustments& b) {
  const Point* curves[] = {b.luma_curve, b.red_curve, b.green_curve, b.blue_curve};
  const std::uint32_t counts[] = {b.luma_curve_count, b.red_curve_count, b.green_curve_count,
                                  b.blue_curve_count};
  // The count is tested first, so points are compared only for a curve of exactly two. A third
  // point on the diagonal makes the curve non-default, which merely keeps the stage.
  for (int i = 0; i < 4; ++i)
    if (counts[i] != 2 || curves[i][0].x != 0 || curves[i][0].y != 0 || curves[i][1].x != 255 ||
        curves[i][1].y != 255)
      return false;
  return true;
}

std::uint32_t global_stages(const GlobalAdjustments& g) {
  std::uint32_t s = pass_stages(g);
  const auto on = [&s](std::uint32_t stage, bool acts) {
    if (acts) s |= stage;
  };
  on(kStageChromaticAberration, std::fabs(g.chromatic_aberration_red_cyan) > 0.000001f ||
                                    std::fabs(g.chromatic_aberration_blue_yellow) > 0.000001f);
  on(kStageNoiseReduction, g.luma_noise_reduction > 0 || g.color_noise_reduction > 0);
  on(kStageWhiteBalance, g.wb_enabled > 0.5f);
  const ColorCalibrationSettings& cc = g.color_calibration;
  // The negation makes a NaN shadows_tint keep the stage, since NaN fails the <= test.
  on(kStageCalibration, !(cc.red_hue == 0 && cc.green_hue == 0 && cc.blue_hue == 0 &&
                          cc.red_saturation == 0 && cc.green_saturation == 0 &&
                          cc.blue_saturation == 0 && std::fabs(cc.shadows_tint) <= 0.001f));
  on(kStageLevels, g.levels.rgb.enabled >= 0.5f || g.levels.red.enabled >= 0.5f ||
                       g.levels.green.enabled >= 0.5f || g.levels.blue.enabled >= 0.5f);
  const float mode = g.curves_mode;
  // A mode above 1.5 selects neither kind of curve, one above 0.5 and up to 1.5 the fixed curves,
  // and the rest the point curves, unless those are the identity.
  on(kStageFixedCurves, !(mode > 1.5f) && mode > 0.5f);
  on(kStagePointCurves, !(mode > 1.5f) && !(mode > 0.5f) && !default_curves(g));
  on(kStageGrain, g.grain_amount > 0);
  on(kStageVignette, g.vignette_amount != 0);
  return s;
}

VkPipeline build_variant(const ProcessorAccess& a, std::uint32_t stages) {
  const auto start = std::chrono::steady_clock::now();
  // Constant 0 takes the stage bits. `spec` points at locals, so they must live until the pipeline
  // has been created.
  const VkSpecializationMapEntry entry{0, 0, sizeof stages};
  VkSpecializationInfo spec{};
  spec.mapEntryCount = 1;
  spec.pMapEntries = &entry;
  spec.dataSize = sizeof stages;
  spec.pData = &stages;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (auto err = create_compute_pipeline(a.vk().device, "main", "Compute Pipeline",
                                         a.pipelines().main.layout, &spec, pipeline)) {
    ZV_WARN(kTarget, "[GPU] variante {:#x} du pass principal non compilée: {}", stages, *err);
    return VK_NULL_HANDLE;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ZV_INFO(kTarget, "[GPU] variante {:#x} du pass principal compilée en {} ms", stages, ms);
  return pipeline;
}

}  // namespace

// Exposure alone gives 0x20; adding one mask that uses clarity gives 0x20 | 0x10000 | 0x8 =
// 0x10028. Masks share the photo's stage bits, so a stage used by a single mask is compiled in for
// the photo too.
std::uint32_t main_stages(const AllAdjustments& block) {
  if (!g_skipping.load(std::memory_order_relaxed)) return kAllMainStages;
  std::uint32_t s = global_stages(block.global);
  if (block.tone.mode > 0.5f) s |= kStageTone;
  const std::uint32_t masks = std::min<std::uint32_t>(block.mask_count, kMaxMasks);
  if (masks > 0) s |= kStageMasks;
  for (std::uint32_t i = 0; i < masks; ++i) s |= pass_stages(block.mask_adjustments[i]);
  return s;
}

void set_stage_skipping(bool on) { g_skipping.store(on, std::memory_order_relaxed); }

ComputePipeline main_pipeline(const ProcessorAccess& a, std::uint32_t stages) {
  const GpuPipelines& pl = a.pipelines();
  if (stages == kAllMainStages || !pl.main_variants) return pl.main;
  MainVariants& variants = *pl.main_variants;
  {
    std::lock_guard lock(variants.mutex);
    if (auto it = variants.pipelines.find(stages); it != variants.pipelines.end())
      return {pl.main.layout, it->second};
    if (variants.pipelines.size() >= kMaxVariants) return pl.main;
  }
  // Built outside the lock, which renders needing other variants keep taking; a variant built
  // twice at once is kept once.
  VkPipeline built = build_variant(a, stages);
  // A failure is not remembered, so the next render with these stages tries the build again.
  if (!built) return pl.main;
  std::lock_guard lock(variants.mutex);
  // When another thread stored the same key first, its pipeline is kept. The one built here has
  // not been handed to a render yet, so it can be destroyed at once.
  auto [it, inserted] = variants.pipelines.emplace(stages, built);
  if (!inserted) vkDestroyPipeline(a.vk().device, built, nullptr);
  return {pl.main.layout, it->second};
}

}  // namespace zv::gpu::detail
