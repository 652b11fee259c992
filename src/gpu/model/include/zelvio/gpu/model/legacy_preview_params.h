// LegacyPreviewParams: the edit parameters a preview pane receives. Read only: it has no
// written form. It shares many keys with FrontendAdjustments but is never read as it, and its
// declaration order differs (saturation before highlights, exposure after vibrance).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/color_panels.h"
#include "zelvio/gpu/model/curves.h"
#include "zelvio/gpu/model/local_mask.h"

namespace zv::gpu {

// Both coordinates required.
struct LegacyCurvePoint {
  float x = 0;
  float y = 0;

  static Result<LegacyCurvePoint> from_json(const json& j);
  bool operator==(const LegacyCurvePoint&) const = default;
};

struct LegacyCurves {
  std::vector<LegacyCurvePoint> rgb;
  std::vector<LegacyCurvePoint> luma;
  std::vector<LegacyCurvePoint> red;
  std::vector<LegacyCurvePoint> green;
  std::vector<LegacyCurvePoint> blue;

  static Result<LegacyCurves> from_json(const json& j);
  bool operator==(const LegacyCurves&) const = default;
};

// Every number defaults to 0, `gamma` included.
struct LegacyPreviewParams {
  std::vector<HealSpot> healing;
  std::optional<json> wb;
  std::optional<json> tone;
  std::optional<json> tone_curves;
  std::vector<LocalMask> masks;
  std::string image_path;
  float brightness = 0;
  float contrast = 0;
  float saturation = 0;
  float highlights = 0;
  float shadows = 0;
  float gamma = 0;
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float exposure = 0;
  float white_point = 0;
  float black_point = 0;
  float vignette_amount = 0;
  float vignette_size = 0;
  float vignette_roundness = 0;
  float vignette_feather = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float centre = 0;
  float structure = 0;
  float texture = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  std::optional<LegacyCurves> curves;
  std::optional<FrontendLevels> levels;
  std::optional<LegacyColorGrading> color_grading;
  std::optional<LegacyHsl> hsl;
  std::optional<LegacyColorCalibration> color_calibration;
  std::optional<std::uint32_t> display_width;
  std::optional<std::uint32_t> display_height;
  bool compute_histogram = false;

  // The object or positional form; the error names "struct LegacyPreviewParams".
  static Result<LegacyPreviewParams> from_json(const json& j);
  bool operator==(const LegacyPreviewParams&) const = default;
};

}  // namespace zv::gpu
