/*
 * Converts edit records into the AllAdjustments block. Two packers, one per record type, fill the
 * global part and share common_global for the fields both have; assemble_adjustments then copies
 * it into the block, adds tone tables and tone curves, and packs the masks that
 * select_effective_masks keeps. The scaling helpers norm, bounded and pos turn NaN and infinities
 * into 0. set_levels_channel_field stands apart: it edits one channel of a levels record, which
 * pack_levels later copies without scaling.
 */
#include "zelvio/gpu/model/packing.h"

#include <algorithm>
#include <cmath>

#include "zelvio/gpu/model/tone_curves.h"
#include "zelvio/gpu/model/tone_luts.h"
#include "zelvio/gpu/model/white_balance.h"

namespace zv::gpu {
namespace {

using detail::finite_or_zero;

// The finite test comes first because std::clamp hands a NaN back unchanged. With d = 150, 75
// gives 0.5 and 300 gives 1.
float norm(float v, float d) {
  const float q = v / d;
  return std::isfinite(q) ? std::clamp(q, -1.0f, 1.0f) : 0.0f;
}
// Keeps the record's scale and leaves the division to the caller: a temperature of 250 packs as
// 100 / 25 = 4.
float bounded(float v) { return std::isfinite(v) ? std::clamp(v, -100.0f, 100.0f) : 0.0f; }
// One-sided: 50 gives 0.5, and a negative value gives 0 instead of a negative strength.
float pos(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 100.0f) / 100.0f : 0.0f; }
// The record value scaled, or `fallback` when the record value is exactly 0.
float or_when_zero(float v, float scaled, float fallback) {
  // The test looks at the unscaled value, so an exact 0, -0.0 included, stands for "not set" and
  // cannot be packed as 0. A NaN is not equal to 0 and goes on to finite_or_zero.
  return v == 0.0f ? fallback : finite_or_zero(scaled);
}

// Fields both global packers fill alike, and the fixed values of the unused stages.
GlobalAdjustments common_global(float exposure, float brightness, float contrast, float highlights,
                                float shadows, float saturation, float temperature, float tint,
                                float vibrance, float sharpness, float luma_nr, float color_nr,
                                float clarity, float dehaze, float structure, float grain_amount,
                                float grain_roughness, const std::optional<json>& wb) {
  GlobalAdjustments g;
  // Scaled without the -1..1 limit of norm: 0.8 gives 1, and 4 gives 5.
  g.exposure = finite_or_zero(exposure / 0.8f);
  g.brightness = finite_or_zero(brightness / 0.8f);
  g.contrast = norm(contrast, 100);
  g.highlights = norm(highlights, 150);
  g.shadows = norm(shadows, 100);
  g.saturation = norm(saturation, 100);
  g.temperature = bounded(temperature) / 25;
  g.tint = bounded(tint) / 100;
  g.vibrance = norm(vibrance, 100);
  g.sharpness = norm(sharpness, 80);
  g.luma_noise_reduction = finite_or_zero(luma_nr / 100);
  g.color_noise_reduction = finite_or_zero(color_nr / 100);
  g.clarity = norm(clarity, 200);
  g.dehaze = norm(dehaze, 100);
  g.structure = norm(structure, 200);
  g.grain_amount = finite_or_zero(grain_amount / 200);
  g.grain_roughness = or_when_zero(grain_roughness, grain_roughness / 100, 0.5f);
  g.negative_red_balance = g.negative_green_balance = g.negative_blue_balance = 1.0f;
  g.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  // An absent white balance is passed as JSON null, which does not hold the three numbers a valid
  // value needs.
  const auto packed_wb = pack_white_balance(wb ? *wb : json());
  g.wb_matrix = packed_wb.wb_matrix;
  g.wb_enabled = packed_wb.wb_enabled;
  return g;
}

void pack_levels(GlobalAdjustments& g, const std::optional<FrontendLevels>& levels) {
  if (!levels) return;
  // No scaling here: points set by set_levels_channel_field are already fractions of 255.
  auto channel = [](const FrontendLevelsChannel& c) {
    LevelsChannel o;
    o.in_black = finite_or_zero(c.in_black);
    o.in_gamma = finite_or_zero(c.in_gamma);
    o.in_white = finite_or_zero(c.in_white);
    o.out_black = finite_or_zero(c.out_black);
    o.out_white = finite_or_zero(c.out_white);
    o.enabled = c.enabled ? 1.0f : 0.0f;
    return o;
  };
  g.levels.rgb = channel(levels->rgb);
  g.levels.red = channel(levels->red);
  g.levels.green = channel(levels->green);
  g.levels.blue = channel(levels->blue);
}

// A hue of 100 becomes 30 and a saturation of 50 becomes 0.5.
HslColor hsl_entry(float hue, float saturation, float luminance) {
  return {finite_or_zero(hue * 0.3f), finite_or_zero(saturation / 100),
          finite_or_zero(luminance / 100), 0};
}

// Hue passes unscaled, while a saturation or luminance of 100 becomes 0.2.
ColorGradeSettings grade(float hue, float saturation, float luminance) {
  return {finite_or_zero(hue), finite_or_zero(saturation / 500), finite_or_zero(luminance / 500),
          0};
}

void set_curve(Point (&dst)[16], std::uint32_t& count, const PackedCurve& c) {
  // Copies the whole array, not just the counted points, so no earlier point stays behind the
  // count.
  std::copy(std::begin(c.points), std::end(c.points), std::begin(dst));
  count = c.count;
}

// Serves both record types: the point type is taken from the luma list, and an absent curves
// record is packed as four empty lists.
template <class Curves>
void pack_global_curves(GlobalAdjustments& g, const std::optional<Curves>& curves) {
  using P = typename decltype(Curves::luma)::value_type;
  // A const object of the lists' own type lets the conditional expressions below yield a reference
  // instead of copying a vector.
  static const std::vector<P> kNone;
  // The rgb list has no place in the block: it has no composite point curve.
  set_curve(g.luma_curve, g.luma_curve_count, pack_curve_points(curves ? curves->luma : kNone));
  set_curve(g.red_curve, g.red_curve_count, pack_curve_points(curves ? curves->red : kNone));
  set_curve(g.green_curve, g.green_curve_count, pack_curve_points(curves ? curves->green : kNone));
  set_curve(g.blue_curve, g.blue_curve_count, pack_curve_points(curves ? curves->blue : kNone));
}

bool on_diagonal(const mask::CurvePoint& p) { return std::fabs(p.x - p.y) < 0.001f; }

// A curve with fewer than two points, or with its points on the diagonal, is packed like an empty
// list. Otherwise the first 16 points are kept in their given order, with coordinates limited to
// 0..255: (0, 0), (128, 300), (255, 255) packs as three points with the middle y at 255.
PackedCurve pack_mask_curve(const std::vector<mask::CurvePoint>& points) {
  if (points.size() < 2 || std::all_of(points.begin(), points.end(), on_diagonal))
    return pack_curve_points(std::vector<mask::CurvePoint>{});
  PackedCurve c;
  const std::size_t n = std::min<std::size_t>(points.size(), 16);
  auto coord = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 255.0f) : 0.0f; };
  for (std::size_t i = 0; i < n; ++i) {
    c.points[i].x = coord(points[i].x);
    c.points[i].y = coord(points[i].y);
  }
  c.count = std::uint32_t(n);
  return c;
}

// A NaN compares false, so it does not count as an adjustment, in line with norm, which packs it
// as 0.
bool away_from_zero(float v) { return std::fabs(v) > 0.000001f; }

}  // namespace

GlobalAdjustments pack_frontend_adjustments(const FrontendAdjustments& a) {
  GlobalAdjustments g = common_global(
      a.exposure, a.brightness, a.contrast, a.highlights, a.shadows, a.saturation, a.temperature,
      a.tint, a.vibrance, a.sharpness, a.luma_noise_reduction, a.color_noise_reduction, a.clarity,
      a.dehaze, a.structure, a.grain_amount, a.grain_roughness, a.wb);
  g.whites = norm(a.whites, 30);
  g.blacks = norm(a.blacks, 60);
  // The vignette values are taken as already scaled here, whereas pack_preview_params sends its
  // own through vignette_fraction.
  g.vignette_amount = finite_or_zero(a.vignette_intensity);
  g.vignette_midpoint = or_when_zero(a.vignette_midpoint, a.vignette_midpoint, 0.5f);
  g.vignette_roundness = finite_or_zero(a.vignette_roundness);
  g.vignette_feather = or_when_zero(a.vignette_feather, a.vignette_feather, 0.5f);
  g.grain_size = or_when_zero(a.grain_size, a.grain_size / 50, 0.5f);
  g.chromatic_aberration_red_cyan = finite_or_zero(a.chromatic_aberration_red_cyan / 10000);
  g.chromatic_aberration_blue_yellow = finite_or_zero(a.chromatic_aberration_blue_yellow / 10000);
  if (const auto& c = a.color_grading) {
    g.color_grading_shadows = grade(c->shadows_hue, c->shadows_saturation, c->shadows_luminance);
    g.color_grading_midtones =
        grade(c->midtones_hue, c->midtones_saturation, c->midtones_luminance);
    g.color_grading_highlights =
        grade(c->highlights_hue, c->highlights_saturation, c->highlights_luminance);
    g.color_grading_blending = finite_or_zero(c->blending / 100);
    g.color_grading_balance = finite_or_zero(c->balance / 200);
  }
  pack_levels(g, a.levels);
  if (const auto& h = a.hsl) {
    // The slots follow the same hue order as in pack_preview_params and pack_mask_adjustments,
    // with cyan here in the place of aquas there; reordering one alone would shift colours between
    // them.
    g.hsl[0] = hsl_entry(h->red_hue, h->red_saturation, h->red_luminance);
    g.hsl[1] = hsl_entry(h->orange_hue, h->orange_saturation, h->orange_luminance);
    g.hsl[2] = hsl_entry(h->yellow_hue, h->yellow_saturation, h->yellow_luminance);
    g.hsl[3] = hsl_entry(h->green_hue, h->green_saturation, h->green_luminance);
    g.hsl[4] = hsl_entry(h->cyan_hue, h->cyan_saturation, h->cyan_luminance);
    g.hsl[5] = hsl_entry(h->blue_hue, h->blue_saturation, h->blue_luminance);
    g.hsl[6] = hsl_entry(h->purple_hue, h->purple_saturation, h->purple_luminance);
    g.hsl[7] = hsl_entry(h->magenta_hue, h->magenta_saturation, h->magenta_luminance);
  }
  pack_global_curves(g, a.curves);
  return g;
}

GlobalAdjustments pack_preview_params(const LegacyPreviewParams& p) {
  GlobalAdjustments g = common_global(
      p.exposure, p.brightness, p.contrast, p.highlights, p.shadows, p.saturation, p.temperature,
      p.tint, p.vibrance, p.sharpness, p.luma_noise_reduction, p.color_noise_reduction, p.clarity,
      p.dehaze, p.structure, p.grain_amount, p.grain_roughness, p.wb);
  g.whites = norm(p.white_point, 30);
  g.blacks = norm(p.black_point, 60);
  g.vignette_amount = finite_or_zero(vignette_fraction(p.vignette_amount));
  // Zero is tested on the raw slider, so a non-zero size whose fraction comes out as 0 stays 0.
  g.vignette_midpoint = or_when_zero(p.vignette_size, vignette_fraction(p.vignette_size), 0.5f);
  g.vignette_roundness = finite_or_zero(vignette_fraction(p.vignette_roundness));
  g.vignette_feather =
      or_when_zero(p.vignette_feather, vignette_fraction(p.vignette_feather), 0.5f);
  // No 0.5 fallback here, unlike the other packer: the slider first goes through
  // legacy_grain_size, and a 0 from it stays 0.
  g.grain_size = finite_or_zero(legacy_grain_size(p.grain_size) / 50);
  // The other packer does not fill these fields. A hue of 100 gives 0.25 and a saturation of 60
  // gives 0.5.
  if (const auto& c = p.color_calibration) {
    auto& o = g.color_calibration;
    o.shadows_tint = finite_or_zero(c->shadows_tint / 400);
    o.red_hue = finite_or_zero(c->red_hue / 400);
    o.red_saturation = finite_or_zero(c->red_saturation / 120);
    o.green_hue = finite_or_zero(c->green_hue / 400);
    o.green_saturation = finite_or_zero(c->green_saturation / 120);
    o.blue_hue = finite_or_zero(c->blue_hue / 400);
    o.blue_saturation = finite_or_zero(c->blue_saturation / 120);
  }
  if (const auto& c = p.color_grading) {
    auto from = [](const LegacyHslValue& v) { return grade(v.hue, v.saturation, v.luminance); };
    g.color_grading_shadows = from(c->shadows);
    g.color_grading_midtones = from(c->midtones);
    g.color_grading_highlights = from(c->highlights);
    g.color_grading_blending = finite_or_zero(c->blending / 100);
    g.color_grading_balance = finite_or_zero(c->balance / 200);
  }
  pack_levels(g, p.levels);
  if (const auto& h = p.hsl) {
    const LegacyHslValue* bands[8] = {&h->reds,  &h->oranges, &h->yellows, &h->greens,
                                      &h->aquas, &h->blues,   &h->purples, &h->magentas};
    for (int i = 0; i < 8; ++i)
      g.hsl[i] = hsl_entry(bands[i]->hue, bands[i]->saturation, bands[i]->luminance);
  }
  pack_global_curves(g, p.curves);
  return g;
}

// The slider divisors match those of the global packers, so a value means the same strength in
// both; noise reduction, opacity and hsl are also limited to their range.
MaskAdjustments pack_mask_adjustments(const LocalMask& m) {
  const LocalAdjustments& a = m.adjustments;
  MaskAdjustments o;
  o.exposure = finite_or_zero(a.exposure / 0.8f);
  o.brightness = finite_or_zero(a.brightness / 0.8f);
  o.contrast = norm(a.contrast, 100);
  o.highlights = norm(a.highlights, 150);
  o.shadows = norm(a.shadows, 100);
  o.blacks = norm(a.blacks, 60);
  o.saturation = norm(a.saturation, 100);
  o.temperature = bounded(a.temperature) / 25;
  o.tint = bounded(a.tint) / 100;
  o.sharpness = norm(a.sharpness, 80);
  o.luma_noise_reduction = pos(a.luma_noise_reduction);
  o.color_noise_reduction = pos(a.color_noise_reduction);
  o.clarity = norm(a.clarity, 200);
  o.dehaze = norm(a.dehaze, 100);
  o.structure = norm(a.structure, 200);
  o.opacity = pos(m.opacity);
  o.color_grading_blending = 1.0f;
  if (const auto& h = a.hsl) {
    const HslValue* bands[8] = {&h->reds,  &h->oranges, &h->yellows, &h->greens,
                                &h->aquas, &h->blues,   &h->purples, &h->magentas};
    // Bounded before scaling: a hue of 200 ends at 30, where the global hsl_entry gives 60.
    for (int i = 0; i < 8; ++i)
      o.hsl[i] = {bounded(bands[i]->hue) * 0.3f, bounded(bands[i]->saturation) / 100,
                  bounded(bands[i]->luminance) / 100, 0};
  }
  static const LocalCurves kNoCurves;
  const LocalCurves& c = a.curves ? *a.curves : kNoCurves;
  set_curve(o.luma_curve, o.luma_curve_count, pack_mask_curve(c.luma));
  set_curve(o.red_curve, o.red_curve_count, pack_mask_curve(c.red));
  set_curve(o.green_curve, o.green_curve_count, pack_mask_curve(c.green));
  set_curve(o.blue_curve, o.blue_curve_count, pack_mask_curve(c.blue));
  return o;
}

// Checks sliders, then curves, then hsl, and stops at the first that is set. The list has to keep
// up with pack_mask_adjustments, or a mask using just a forgotten adjustment would be dropped.
// Opacity is left to mask_is_effective.
bool local_mask_has_effect(const LocalMask& m) {
  const LocalAdjustments& a = m.adjustments;
  const float numbers[] = {a.exposure,
                           a.brightness,
                           a.contrast,
                           a.highlights,
                           a.shadows,
                           a.blacks,
                           a.saturation,
                           a.temperature,
                           a.tint,
                           a.sharpness,
                           a.clarity,
                           a.dehaze,
                           a.structure,
                           a.luma_noise_reduction,
                           a.color_noise_reduction};
  if (std::any_of(std::begin(numbers), std::end(numbers), away_from_zero)) return true;
  if (a.curves) {
    // For finite points this is the opposite of the test in pack_mask_curve, so a mask kept for
    // its curve is not then packed as a straight line. A single point bends nothing.
    auto bends = [](const std::vector<mask::CurvePoint>& pts) {
      return pts.size() > 1 && std::any_of(pts.begin(), pts.end(), [](const auto& p) {
               return std::fabs(p.x - p.y) >= 0.001f;
             });
    };
    const auto& c = *a.curves;
    if (bends(c.luma) || bends(c.red) || bends(c.green) || bends(c.blue)) return true;
  }
  if (a.hsl) {
    const HslValue* bands[8] = {&a.hsl->reds,  &a.hsl->oranges, &a.hsl->yellows, &a.hsl->greens,
                                &a.hsl->aquas, &a.hsl->blues,   &a.hsl->purples, &a.hsl->magentas};
    for (const HslValue* b : bands)
      if (away_from_zero(b->hue) || away_from_zero(b->saturation) || away_from_zero(b->luminance))
        return true;
  }
  return false;
}

bool mask_is_effective(const LocalMask& m) {
  if (!(m.opacity > 0)) return false;  // NaN included
  if (!m.visible || !local_mask_has_effect(m)) return false;
  // Invert does not matter here: without a picked colour the mask is dropped.
  if (m.kind == MaskKind::color) return m.color.has_value();
  const bool paints =
      std::any_of(m.strokes.begin(), m.strokes.end(), [](const auto& s) { return !s.erase; });
  // Without a painting stroke only an inverted mask covers anything: the whole image.
  return paints || m.invert;
}

void set_levels_channel_field(FrontendLevelsChannel& channel, std::string_view key,
                              const json& value) {
  // A value that is not a finite number leaves the channel as it was, with no error reported; the
  // same goes for an unknown key.
  if (!value.is_number()) return;
  const float v = value.get<float>();
  if (!std::isfinite(v)) return;
  // Maps 0..255 to 0..1: 51 gives 0.2, and 300 is held at 1.
  auto point = [v] { return std::clamp(v / 255, 0.0f, 1.0f); };
  if (key == "inBlack") {
    channel.in_black = point();
  } else if (key == "inWhite") {
    channel.in_white = point();
  } else if (key == "outBlack") {
    channel.out_black = point();
  } else if (key == "outWhite") {
    channel.out_white = point();
  } else if (key == "inGamma") {
    // Gamma is not divided by 255; its limits are reciprocal, 1/16 and 16, which also keeps it
    // above 0.
    channel.in_gamma = std::clamp(v, 0.0625f, 16.0f);
  }
}

// Returns indices into masks, in their order. Ineffective masks use up no place: if masks 0 and 2
// of three are effective, the result is {0, 2} and they land in slots 0 and 1. Effective masks
// beyond kMaxMasks are left out.
std::vector<std::size_t> select_effective_masks(const std::vector<LocalMask>& masks) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < masks.size() && kept.size() < kMaxMasks; ++i)
    if (mask_is_effective(masks[i])) kept.push_back(i);
  return kept;
}

AllAdjustments assemble_adjustments(const GlobalAdjustments& global, const json& tone,
                                    const json& tone_curves, const std::vector<LocalMask>& masks) {
  AllAdjustments block;  // every mask slot, table and haze field starts at zero
  // The copy must come before the tone step, which zeroes sliders in the block's own copy.
  block.global = global;
  block.mask_atlas_cols = 1;
  // A tone value that does not read gives mode 0, so the older sliders stay in force. The masks'
  // own exposure and contrast are not touched either way.
  block.tone = build_tone_luts(tone);
  if (block.tone.mode > 0.5f) {
    // The tone block replaces the older sliders.
    block.global.exposure = 0;
    block.global.brightness = 0;
    block.global.contrast = 0;
    block.global.saturation = 0;
  }
  // Runs on a fresh block, so the tables stay zero, with curves_mode 0, when the value does not
  // read.
  build_tone_curve_luts(block, tone_curves);
  const auto kept = select_effective_masks(masks);
  for (std::size_t slot = 0; slot < kept.size(); ++slot)
    block.mask_adjustments[slot] = pack_mask_adjustments(masks[kept[slot]]);
  block.mask_count = std::uint32_t(kept.size());
  return block;
}

// An absent tone or curve value is passed as JSON null, which does not read, so the older sliders
// stay and curves_mode is 0. The temporaries live until the call returns.
AllAdjustments build_all_adjustments(const FrontendAdjustments& a) {
  return assemble_adjustments(pack_frontend_adjustments(a), a.tone ? *a.tone : json(),
                              a.tone_curves ? *a.tone_curves : json(), a.masks);
}

AllAdjustments build_all_adjustments(const LegacyPreviewParams& p) {
  return assemble_adjustments(pack_preview_params(p), p.tone ? *p.tone : json(),
                              p.tone_curves ? *p.tone_curves : json(), p.masks);
}

}  // namespace zv::gpu
