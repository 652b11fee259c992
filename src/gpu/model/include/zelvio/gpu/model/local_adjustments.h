// The adjustments a local mask applies under itself: fifteen numbers, optional point curves
// and optional HSL shifts. Only `curves` and `hsl` tell "not set" from "set to neutral".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/curves.h"

namespace zv::gpu {

struct LocalCurves {
  std::vector<mask::CurvePoint> luma;
  std::vector<mask::CurvePoint> red;
  std::vector<mask::CurvePoint> green;
  std::vector<mask::CurvePoint> blue;

  static Result<LocalCurves> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LocalCurves&) const = default;
};

struct HslValue {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;

  static Result<HslValue> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const HslValue&) const = default;
};

struct LocalHsl {
  HslValue reds, oranges, yellows, greens, aquas, blues, purples, magentas;

  static Result<LocalHsl> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LocalHsl&) const = default;
};

// No whites and no vibrance: those keys are skipped like any unknown key.
struct LocalAdjustments {
  float exposure = 0;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float blacks = 0;
  float saturation = 0;
  float temperature = 0;
  float tint = 0;
  float sharpness = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  std::optional<LocalCurves> curves;
  std::optional<LocalHsl> hsl;

  static Result<LocalAdjustments> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LocalAdjustments&) const = default;
};

inline Result<LocalAdjustments> parse_local_adjustments(const json& j) {
  return LocalAdjustments::from_json(j);
}
inline void write_local_adjustments(const LocalAdjustments& a, std::string& out) {
  a.write_json(out);
}

}  // namespace zv::gpu
