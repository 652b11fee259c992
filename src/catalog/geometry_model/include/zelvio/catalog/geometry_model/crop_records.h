// The three crop records of a photo's geometry and the frame box they are measured in.
//
// Coordinate spaces: the original (original_width x original_height, before orientation), the
// oriented original (exchanged for orientations 5 to 8; cumulative crops live here), the proxy
// (width x height, always upright), and the frame the page drew a crop on, turned by the
// crop's fine rotation and enclosed in its bounding box (the frame box).
//
// Pure records: reading refuses with the JSON reader's message and touches nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::geometry_model {

// A crop as the page, the GPU thumbnails and the history replay exchange it: an object
// {"x","y","width","height" required, "rotationAngle" 0 and "padOutside" false when absent} or
// an array of 4 to 6 elements in that order. A null is refused for every member.
struct CropData {
  float x = 0, y = 0, width = 0, height = 0;
  float rotation_angle = 0;
  bool pad_outside = false;

  static Result<CropData> from_json(const json& j);
  // Absent or null: no crop.
  static Result<std::optional<CropData>> from_optional(const json* j);
  ordered_json to_json() const;
  // "CropData { x: 10, y: 20, width: 300, height: 200, rotation_angle: 0, pad_outside: false }"
  std::string to_string() const;
  bool operator==(const CropData&) const = default;
};

// The argument "params" of photo_apply_crop, as an object or an array in this order (the
// fields from padOutside on may be left out). Integers must be integral and fit their type.
struct CropParams {
  std::string photo_id;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool pad_outside = false;
  double rotation_angle = 0;
  std::optional<std::uint32_t> source_width, source_height;
  std::string edit_type = "crop";

  static Result<CropParams> from_json(const json& j);
  // "straighten" only for exactly that text; anything else is a crop.
  const char* history_edit_type() const;
};

// A crop in 64-bit floats, as the catalogue commands compute and store it. Read from a stored
// crop value: "x", "y", "width", "height" required numbers, "rotationAngle" 0 when absent,
// every other key ignored.
struct CropRect {
  double x = 0, y = 0, width = 0, height = 0, rotation_angle = 0;

  static Result<CropRect> from_json(const json& j);
  bool operator==(const CropRect&) const = default;
};

struct FrameBox {
  std::uint32_t width = 0, height = 0;
  bool operator==(const FrameBox&) const = default;
};

// The bounding box of a W x H frame turned by `degrees`: ceil(s*H + c*W) by ceil(c*H + s*W),
// each clamped to the u32 range. Applies no small-angle rule (see frame_box).
FrameBox rotated_frame_box(std::uint32_t width, std::uint32_t height, double degrees);
// The frame box a crop is measured in: the frame itself when |degrees| <= 0.1, else turned.
FrameBox frame_box(std::uint32_t width, std::uint32_t height, double degrees);

// The oriented original: width and height exchanged for orientations 5, 6, 7 and 8.
bool orientation_swaps(std::int64_t orientation);

// A history value as stored: compact JSON with the object keys in sorted order.
std::string history_value_text(const json& value);

// The shortest text that reads back to the same number, without exponent ("100", "20.5",
// "-0"); the 32-bit form for crop values.
std::string shortest_number(double v);
std::string shortest_number(float v);

}  // namespace zv::geometry_model
