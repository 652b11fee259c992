// The `toneCurves` value: up to five point curves (RGB, luma, red, green, blue) on 0..255,
// evaluated as interpolating curves into the five 256-entry tables of CurveLuts.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu {

struct ToneCurvePoint {
  float x = 0;
  float y = 0;
  bool operator==(const ToneCurvePoint&) const = default;
};

// 2 to 16 points sorted by x, no two x closer than 0.0001.
using ToneCurve = std::vector<ToneCurvePoint>;

// Nothing when the value is not an array; a missing or unusable curve is the identity.
std::optional<std::array<ToneCurve, 5>> parse_tone_curves(const json& value);
// The value reads and some curve is not the identity (within 0.1).
bool tone_curves_active(const json& value);
// The curve's output (0..255, unclamped) at t: flat beyond the end points, a line for two
// points, a parabola for three, a natural cubic spline for more.
double evaluate_tone_curve(const ToneCurve& curve, double t);
// Sets curves_mode to 0 when the value does not read (the tables are left as they are), else
// fills the tables and sets 1.0, or 2.0 when every curve is the identity.
void build_tone_curve_luts(AllAdjustments& block, const json& value);

}  // namespace zv::gpu
