// Curve points, the point curves of the curves panel and the levels panel. Plain values:
// reading keeps points in the order received and checks no range.
#pragma once

#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::gpu {

// A control point of an adjustment curve, both coordinates required (0..255 scale).
struct CurvePoint {
  float x = 0;
  float y = 0;

  static Result<CurvePoint> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const CurvePoint&) const = default;
};

namespace mask {
// A point of a local mask's curve: the same form, a missing coordinate reads as 0.
struct CurvePoint {
  float x = 0;
  float y = 0;

  static Result<CurvePoint> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const CurvePoint&) const = default;
};
}  // namespace mask

struct FrontendCurves {
  std::vector<CurvePoint> rgb;
  std::vector<CurvePoint> luma;
  std::vector<CurvePoint> red;
  std::vector<CurvePoint> green;
  std::vector<CurvePoint> blue;

  static Result<FrontendCurves> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const FrontendCurves&) const = default;
};

struct FrontendLevelsChannel {
  bool enabled = false;
  float in_black = 0;
  float in_gamma = 1;
  float in_white = 1;
  float out_black = 0;
  float out_white = 1;

  static Result<FrontendLevelsChannel> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const FrontendLevelsChannel&) const = default;
};

// No luma channel here, unlike the curves.
struct FrontendLevels {
  FrontendLevelsChannel rgb;
  FrontendLevelsChannel red;
  FrontendLevelsChannel green;
  FrontendLevelsChannel blue;

  static Result<FrontendLevels> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const FrontendLevels&) const = default;
};

}  // namespace zv::gpu
