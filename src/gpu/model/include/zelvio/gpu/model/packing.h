// Packing the edit records into the GPU parameter block: slider values on the user interface's
// scales (mostly -100..100, curve points 0..255) become the shader's values. Non-finite values
// pack as 0. None of these fails; none changes its input.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/legacy_preview_params.h"
#include "zelvio/gpu/model/local_mask.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu {

// The vignette's sliders of a history and of the legacy record (amount, size, roundness,
// feather) are percentages of the block's values; the frontend record holds the block's values.
inline float vignette_fraction(float percent) { return percent / 100; }
// A grain size of 0 in a history or the legacy record is its default, 50; the frontend record's
// 0 draws as 25.
inline float legacy_grain_size(float size) { return size == 0 ? 50.0f : size; }

GlobalAdjustments pack_frontend_adjustments(const FrontendAdjustments& a);
GlobalAdjustments pack_preview_params(const LegacyPreviewParams& p);
MaskAdjustments pack_mask_adjustments(const LocalMask& m);

// The mask would change the picture: a numeric adjustment away from 0, a curve away from the
// diagonal, or an HSL value away from 0. Says nothing of visibility or coverage.
bool local_mask_has_effect(const LocalMask& m);
// The mask has an effect, is shown, has a positive opacity and covers something: a colour mask
// needs its picked colour, a brush mask a painting stroke unless it is inverted.
bool mask_is_effective(const LocalMask& m);
inline bool local_mask_is_active(const LocalMask& m) { return mask_is_effective(m); }

struct PackedCurve {
  Point points[16];
  std::uint32_t count = 0;
};
// An empty list gives the identity (0, 0), (255, 255); otherwise the first 16 points as given.
template <class P>
PackedCurve pack_curve_points(const std::vector<P>& points);

// Updates at most one field of a channel from one key of a stored levels object, whose black
// and white points are on the 0..255 scale; a value that is not a finite number changes nothing.
void set_levels_channel_field(FrontendLevelsChannel& channel, std::string_view key,
                              const json& value);

// Indices of the masks that take a slot: the effective ones, in list order, at most 11. Mask
// textures must be rasterised from the same selection in the same order.
std::vector<std::size_t> select_effective_masks(const std::vector<LocalMask>& masks);

// The block assembly after the global part: zeroed masks and tables, the tone part (which, when
// on, zeroes the global exposure, brightness, contrast and saturation), the curve tables, then
// the mask slots. Mask and haze coordinates and FrameParams are the render pass's.
AllAdjustments assemble_adjustments(const GlobalAdjustments& global, const json& tone,
                                    const json& tone_curves, const std::vector<LocalMask>& masks);
AllAdjustments build_all_adjustments(const FrontendAdjustments& a);
AllAdjustments build_all_adjustments(const LegacyPreviewParams& p);

// ---- template definition

namespace detail {
inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }
}  // namespace detail

template <class P>
PackedCurve pack_curve_points(const std::vector<P>& points) {
  PackedCurve c;
  if (points.empty()) {
    c.points[1].x = 255;
    c.points[1].y = 255;
    c.count = 2;
    return c;
  }
  const std::size_t n = points.size() < 16 ? points.size() : 16;
  for (std::size_t i = 0; i < n; ++i) {
    c.points[i].x = detail::finite_or_zero(points[i].x);
    c.points[i].y = detail::finite_or_zero(points[i].y);
  }
  c.count = std::uint32_t(n);
  return c;
}

}  // namespace zv::gpu
