// The argument of photo_apply_adjustments: the photo and eighteen global adjustment values, as
// the page sends them. Read only; no value is range-checked or clamped.
#pragma once

#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

struct AdjustmentsParams {
  std::string photo_id;  // "photoId"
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
  float white_point = 0;  // "whitePoint"
  float black_point = 0;  // "blackPoint"
  float vignette_amount = 0;
  float vignette_size = 50;
  float vignette_roundness = 50;
  float vignette_feather = 50;
  float grain_amount = 0;
  float grain_size = 25;

  // An object (keys exact, unknown keys skipped; photoId and the six values up to gamma
  // required, the others defaulted) or an array by position of 7 to 19 elements. Messages:
  // "invalid type: …, expected a string" / "f32" / "struct AdjustmentsParams", "missing field
  // `contrast`", "invalid length 6, expected struct AdjustmentsParams with 19 elements",
  // "invalid length 20, expected fewer elements in array".
  static Result<AdjustmentsParams> from_json(const json& j);
};

}  // namespace zv::catalog
