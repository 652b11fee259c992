// The GPU parameter block of an export edit, filled by its own table (no clamping here), and the
// rule that spares the GPU pass to photos without effective edits.
#include <cmath>

#include "zelvio/export/processor/render.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/model/tone_curves.h"
#include "zelvio/gpu/model/tone_luts.h"
#include "zelvio/gpu/model/white_balance.h"

namespace zv::export_processor {

namespace {

// The hue passes unscaled, while saturation and luminance are divided by 500, so 50 becomes 0.1.
gpu::ColorGradeSettings grade(const gpu::LegacyHslValue& v) {
  return {v.hue, v.saturation / 500, v.luminance / 500, 0};
}

gpu::LevelsChannel level(const gpu::FrontendLevelsChannel& c) {
  gpu::LevelsChannel o;
  o.in_black = c.in_black;
  o.in_gamma = c.in_gamma;
  o.in_white = c.in_white;
  o.out_black = c.out_black;
  o.out_white = c.out_white;
  o.enabled = c.enabled ? 1.0f : 0.0f;
  return o;
}

// Copies the whole packed array and not just count points, so dst must have room for all of it.
void set_curve(gpu::Point* dst, std::uint32_t& count, const std::vector<gpu::CurvePoint>* pts) {
  const auto packed = pack_legacy_curve(pts);
  std::copy(std::begin(packed.points), std::end(packed.points), dst);
  count = packed.count;
}

}  // namespace

// A missing or empty curve is packed as two points ending at (255, 255), so count is never 0.
// Points after the sixteenth are dropped.
PackedLegacyCurve pack_legacy_curve(const std::vector<gpu::CurvePoint>* points) {
  PackedLegacyCurve c;
  if (!points || points->empty()) {
    c.points[1] = {255, 255, 0, 0};
    c.count = 2;
    return c;
  }
  const std::size_t n = std::min<std::size_t>(points->size(), 16);
  for (std::size_t i = 0; i < n; ++i) c.points[i] = {(*points)[i].x, (*points)[i].y, 0, 0};
  c.count = std::uint32_t(n);
  return c;
}

// Divides the edit's values down to the block's units, each with its own divisor: a contrast of 50
// becomes 0.5, a highlights value of 75 also 0.5. g{} zeroes everything first, so a field that is
// not set below is 0.
gpu::GlobalAdjustments export_global_adjustments(const gpu::ExportAdjustments& a) {
  gpu::GlobalAdjustments g{};
  g.exposure = a.exposure / 0.8f;
  g.brightness = a.brightness / 0.8f;
  g.contrast = a.contrast / 100;
  g.highlights = a.highlights / 150;
  g.shadows = a.shadows / 100;
  g.whites = a.white_point / 30;
  g.blacks = a.black_point / 60;
  g.saturation = a.saturation / 100;
  g.vibrance = a.vibrance / 100;
  g.temperature = a.temperature / 25;
  g.tint = a.tint / 100;
  g.sharpness = a.sharpness / 80;
  g.luma_noise_reduction = a.luma_noise_reduction / 100;
  g.color_noise_reduction = a.color_noise_reduction / 100;
  g.clarity = a.clarity / 200;
  g.dehaze = a.dehaze / 100;
  g.structure = a.structure / 200;
  g.centre = 0;
  g.vignette_amount = gpu::vignette_fraction(a.vignette_amount);
  g.vignette_roundness = gpu::vignette_fraction(a.vignette_roundness);
  // Zero is taken as not set and gives the middle value 0.5, here as for the feather and the grain
  // roughness below. A roughness of 100 gives 1.
  g.vignette_midpoint = a.vignette_size == 0 ? 0.5f : gpu::vignette_fraction(a.vignette_size);
  g.vignette_feather = a.vignette_feather == 0 ? 0.5f : gpu::vignette_fraction(a.vignette_feather);
  g.grain_amount = a.grain_amount / 200;
  g.grain_size = gpu::legacy_grain_size(a.grain_size) / 50;
  g.grain_roughness = a.grain_roughness == 0 ? 0.5f : a.grain_roughness / 100;
  g.negative_red_balance = g.negative_green_balance = g.negative_blue_balance = 1.0f;
  // Without a white balance the packer gets a null JSON value, and its flag and matrix are copied
  // all the same.
  const auto wb = gpu::pack_white_balance(a.wb ? *a.wb : json());
  g.wb_enabled = wb.wb_enabled;
  g.wb_matrix = wb.wb_matrix;
  // Must be set explicitly: the zero matrix left by g{} would turn any colour into black.
  g.agx_pipe_to_rendering_matrix = gpu::Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = gpu::Mat3x3::identity();
  if (const auto& c = a.color_grading) {
    g.color_grading_shadows = grade(c->shadows);
    g.color_grading_midtones = grade(c->midtones);
    g.color_grading_highlights = grade(c->highlights);
    g.color_grading_blending = c->blending / 100;
    g.color_grading_balance = c->balance / 200;
  } else {
    // Without grading the blending is 1, not the 0 that g{} leaves.
    g.color_grading_blending = 1.0f;
    g.color_grading_balance = 0;
  }
  if (const auto& c = a.color_calibration) {
    // Filled by position, so the order must follow the fields of the struct: the shadow tint, then
    // hue and saturation for red, green and blue.
    g.color_calibration = {
        c->shadows_tint / 400,     c->red_hue / 400,  c->red_saturation / 120,  c->green_hue / 400,
        c->green_saturation / 120, c->blue_hue / 400, c->blue_saturation / 120, 0};
  }
  if (const auto& l = a.levels) {
    g.levels = {level(l->rgb), level(l->red), level(l->green), level(l->blue)};
  }
  if (const auto& h = a.hsl) {
    // The order of this array decides which slot of g.hsl a band fills, so it must not be
    // rearranged on its own.
    const gpu::LegacyHslValue* bands[8] = {&h->reds,  &h->oranges, &h->yellows, &h->greens,
                                           &h->aquas, &h->blues,   &h->purples, &h->magentas};
    // A hue of 100 becomes 30, while saturation and luminance of 100 become 1.
    for (int i = 0; i < 8; ++i)
      g.hsl[i] = {bands[i]->hue * 0.3f, bands[i]->saturation / 100, bands[i]->luminance / 100, 0};
  }
  // With no curves at all, the four calls get a null pointer and pack the default two-point curve.
  const auto* c = a.curves ? &*a.curves : nullptr;
  set_curve(g.luma_curve, g.luma_curve_count, c ? &c->luma : nullptr);
  set_curve(g.red_curve, g.red_curve_count, c ? &c->red : nullptr);
  set_curve(g.green_curve, g.green_curve_count, c ? &c->green : nullptr);
  set_curve(g.blue_curve, g.blue_curve_count, c ? &c->blue : nullptr);
  g.curves_mode = 0.0f;
  return g;
}

// Vignette and grain count by their amount alone; their size, feather, roundness and roughness do
// not call for the GPU by themselves.
bool export_needs_gpu(const gpu::ExportAdjustments& a, std::size_t kept_masks) {
  for (float v : {a.exposure, a.brightness, a.contrast, a.highlights, a.shadows, a.white_point,
                  a.black_point, a.temperature, a.tint, a.vibrance, a.saturation, a.sharpness,
                  a.clarity, a.dehaze, a.structure, a.luma_noise_reduction, a.color_noise_reduction,
                  a.vignette_amount, a.grain_amount})
    if (!(std::fabs(v) <= 0.001f)) return true;
  if (a.wb && gpu::white_balance_gains(*a.wb)) return true;
  // For these groups being present is enough, even with neutral values. Tone curves and tone must
  // be active, and levels need at least one enabled channel.
  if (a.hsl || a.curves || a.color_grading || a.color_calibration) return true;
  if (a.tone_curves && gpu::tone_curves_active(*a.tone_curves)) return true;
  if (a.tone && gpu::tone_values_active(*a.tone)) return true;
  if (const auto& l = a.levels;
      l && (l->rgb.enabled || l->red.enabled || l->green.enabled || l->blue.enabled))
    return true;
  return kept_masks > 0;
}

}  // namespace zv::export_processor
