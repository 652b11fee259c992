// Before/after alignment: the after photo moved, scaled and turned onto the before photo's
// canvas, by the faces or else the mouths (photos of the catalogue), or from four dental
// landmarks placed by hand (any two files); written as JPEG into the session's "aligned" folder.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::reports {

struct LandmarkPoint {
  double x = 0, y = 0;  // percent of the image's width and height
  static Result<LandmarkPoint> from_json(const json& j);
};

// incisorLeft, incisorRight, canineLeft, canineRight.
struct LandmarkSet {
  std::array<std::optional<LandmarkPoint>, 4> points;
  static Result<LandmarkSet> from_json(const json& j);
};

struct Point2 {
  double x = 0, y = 0;
};

struct LandmarkTransform {
  double tx = 0, ty = 0, scale = 1, rotation = 0, confidence = 0;
};

// The similarity transform between four before and four after points (pixels): centroid shift,
// mean distance ratio, mean angle difference (each brought into (−π, π] first), and a confidence
// from the spread of the ratios.
LandmarkTransform landmark_transform(const std::array<Point2, 4>& before,
                                     const std::array<Point2, 4>& after);

}  // namespace zv::reports
