// FrontendAdjustments: one photo's edit parameters as the editing panel produces them. A plain
// value; its written text is a thumbnail cache key, so one record always gives the same bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/color_panels.h"
#include "zelvio/gpu/model/curves.h"
#include "zelvio/gpu/model/local_mask.h"

namespace zv::gpu {

// Declaration order = written key order = positional order. Every number defaults to 0.
struct FrontendAdjustments {
  std::vector<HealSpot> healing;
  std::optional<json> wb;           // white balance [kelvin, tint, as-shot kelvin], unchecked
  std::optional<json> tone;         // tone values, unchecked
  std::optional<json> tone_curves;  // key "toneCurves", unchecked
  std::vector<LocalMask> masks;
  float brightness = 0;
  float contrast = 0;
  float exposure = 0;
  float saturation = 0;
  float vibrance = 0;
  float temperature = 0;
  float tint = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float denoise = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  float chromatic_aberration_red_cyan = 0;
  float chromatic_aberration_blue_yellow = 0;
  float vignette_intensity = 0;
  float vignette_midpoint = 0;
  float vignette_feather = 0;
  float vignette_roundness = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  std::optional<FrontendHsl> hsl;
  std::optional<FrontendCurves> curves;
  std::optional<FrontendLevels> levels;
  std::optional<FrontendColorGrading> color_grading;

  // The object or positional form; the error names "struct FrontendAdjustments".
  static Result<FrontendAdjustments> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const FrontendAdjustments&) const = default;
};

// The compact text: all thirty-six keys in declaration order. Does not fail.
std::string write_frontend_adjustments(const FrontendAdjustments& a);

}  // namespace zv::gpu
