// ExportAdjustments: the edit parameters an export job carries, written inside the job's JSON.
// Write only: nothing reads it back. Its keys are a subset of LegacyPreviewParams' in another
// order, and its curves have no rgb channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/gpu/model/color_panels.h"
#include "zelvio/gpu/model/curves.h"
#include "zelvio/gpu/model/local_mask.h"

namespace zv::gpu {

struct ExportCurves {
  std::vector<CurvePoint> luma;
  std::vector<CurvePoint> red;
  std::vector<CurvePoint> green;
  std::vector<CurvePoint> blue;

  void write_json(std::string& out) const;
  bool operator==(const ExportCurves&) const = default;
};

struct ExportAdjustments {
  std::vector<HealSpot> healing;
  std::optional<json> wb;
  std::optional<json> tone;
  std::optional<json> tone_curves;
  std::vector<LocalMask> masks;
  std::optional<FrontendLevels> levels;
  float exposure = 0;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float white_point = 0;
  float black_point = 0;
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float saturation = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  float vignette_amount = 0;
  float vignette_size = 0;
  float vignette_roundness = 0;
  float vignette_feather = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  std::optional<LegacyHsl> hsl;
  std::optional<ExportCurves> curves;
  std::optional<LegacyColorGrading> color_grading;
  std::optional<LegacyColorCalibration> color_calibration;

  void write_json(std::string& out) const;
  ordered_json to_json() const;
  bool operator==(const ExportAdjustments&) const = default;
};

// Appends the record as one compact object with all thirty-four keys. Does not fail.
inline void write_export_adjustments(const ExportAdjustments& a, std::string& out) {
  a.write_json(out);
}

}  // namespace zv::gpu
