/*
 * Reads crop records from JSON, writes them back as JSON or text, and computes the box that
 * encloses a turned frame. The readers fill a local record and return it only when every member
 * was accepted, so a caller never sees a half-read crop. Array input is read by position after a
 * length check, object input by key through FieldReader. Nothing here keeps state between calls.
 */
#include "zelvio/catalog/geometry_model/crop_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zv::geometry_model {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Does no bounds check, so callers compare the array's size with i first. out is written only when
// the element was read.
template <class T>
Status read_element(const json& arr, std::size_t i, T& out) {
  auto r = read_value<T>(arr[i]);
  if (!r) return std::move(r).take_error();
  out = std::move(r).value();
  return {};
}

// Both bounds are inclusive: a crop array of 3 gives "invalid length 3, expected struct CropData
// with 4 to 6 elements".
Err invalid_length(std::size_t n, const char* what, std::size_t lo, std::size_t hi) {
  return fail(
      fmt::format("invalid length {}, expected {} with {} to {} elements", n, what, lo, hi));
}

// Casting a double outside the target's range is undefined in C++, so both ends are handled before
// the cast. The cast itself drops any fraction.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Fixed notation of a double takes fewer than 330 characters even at the extremes, so the buffer
// suffices and res.ec is not consulted. F stays float for floats: 0.1f gives "0.1", while widened
// to double it would give "0.10000000149011612".
template <class F>
std::string shortest_text(F v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

Result<CropData> CropData::from_json(const json& j) {
  CropData c;
  if (j.is_array()) {
    if (j.size() < 4 || j.size() > 6) return invalid_length(j.size(), "struct CropData", 4, 6);
    ZV_TRY_VOID(read_element(j, 0, c.x));
    ZV_TRY_VOID(read_element(j, 1, c.y));
    ZV_TRY_VOID(read_element(j, 2, c.width));
    ZV_TRY_VOID(read_element(j, 3, c.height));
    if (j.size() > 4) ZV_TRY_VOID(read_element(j, 4, c.rotation_angle));
    if (j.size() > 5) ZV_TRY_VOID(read_element(j, 5, c.pad_outside));
    return c;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct CropData"));
  FieldReader f(j, "struct CropData");
  f.req("x", c.x).req("y", c.y).req("width", c.width).req("height", c.height);
  f.opt("rotationAngle", c.rotation_angle, false).opt("padOutside", c.pad_outside, false);
  return f.finish(c);
}

// Only a null pointer or a JSON null means no crop; a malformed value is still an error.
Result<std::optional<CropData>> CropData::from_optional(const json* j) {
  if (!j || j->is_null()) return std::optional<CropData>{};
  ZV_TRY(auto c, from_json(*j));
  return std::optional<CropData>{c};
}

ordered_json CropData::to_json() const {
  ordered_json o;
  o["x"] = x;
  o["y"] = y;
  o["width"] = width;
  o["height"] = height;
  o["rotationAngle"] = rotation_angle;
  o["padOutside"] = pad_outside;
  return o;
}

std::string CropData::to_string() const {
  return fmt::format(
      "CropData {{ x: {}, y: {}, width: {}, height: {}, rotation_angle: {}, pad_outside: {} }}",
      shortest_number(x), shortest_number(y), shortest_number(width), shortest_number(height),
      shortest_number(rotation_angle), pad_outside);
}

// The array order is not CropData's with an id in front: here pad_outside (5) comes before
// rotation_angle (6), while CropData has the angle at 4 and the padding flag at 5.
Result<CropParams> CropParams::from_json(const json& j) {
  CropParams p;
  if (j.is_array()) {
    if (j.size() < 5 || j.size() > 10) return invalid_length(j.size(), "struct CropParams", 5, 10);
    ZV_TRY_VOID(read_element(j, 0, p.photo_id));
    ZV_TRY_VOID(read_element(j, 1, p.x));
    ZV_TRY_VOID(read_element(j, 2, p.y));
    ZV_TRY_VOID(read_element(j, 3, p.width));
    ZV_TRY_VOID(read_element(j, 4, p.height));
    if (j.size() > 5) ZV_TRY_VOID(read_element(j, 5, p.pad_outside));
    if (j.size() > 6) ZV_TRY_VOID(read_element(j, 6, p.rotation_angle));
    if (j.size() > 7) ZV_TRY_VOID(read_element(j, 7, p.source_width));
    if (j.size() > 8) ZV_TRY_VOID(read_element(j, 8, p.source_height));
    if (j.size() > 9) ZV_TRY_VOID(read_element(j, 9, p.edit_type));
    return p;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct CropParams"));
  FieldReader f(j, "struct CropParams");
  f.req("photoId", p.photo_id).req("x", p.x).req("y", p.y).req("width", p.width);
  f.req("height", p.height).opt("padOutside", p.pad_outside, false);
  f.opt("rotationAngle", p.rotation_angle, false).opt("sourceWidth", p.source_width);
  f.opt("sourceHeight", p.source_height).opt("editType", p.edit_type, false);
  return f.finish(p);
}

const char* CropParams::history_edit_type() const {
  return edit_type == "straighten" ? "straighten" : "crop";
}

// Takes objects only, with no array form.
Result<CropRect> CropRect::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct CropRect"));
  CropRect c;
  FieldReader f(j, "struct CropRect");
  f.req("x", c.x).req("y", c.y).req("width", c.width).req("height", c.height);
  f.opt("rotationAngle", c.rotation_angle, false);
  return f.finish(c);
}

// Absolute sine and cosine make the turning direction irrelevant: 4000 x 3000 at 5 or -5 degrees
// gives 4247 x 3338.
FrameBox rotated_frame_box(std::uint32_t w, std::uint32_t h, double degrees) {
  const double t = degrees * kDegToRad;
  const double c = std::fabs(std::cos(t)), s = std::fabs(std::sin(t));
  return {clamp_u32(std::ceil(s * h + c * w)), clamp_u32(std::ceil(c * h + s * w))};
}

// Exactly 0.1 degrees still counts as unturned. At 0.05 degrees 4000 x 3000 stays as it is, where
// rotated_frame_box would answer 4003 x 3004.
FrameBox frame_box(std::uint32_t w, std::uint32_t h, double degrees) {
  if (std::fabs(degrees) > 0.1) return rotated_frame_box(w, h, degrees);
  return {w, h};
}

bool orientation_swaps(std::int64_t o) { return o >= 5 && o <= 8; }

std::string history_value_text(const json& value) { return dump_compact(value); }

std::string shortest_number(double v) { return shortest_text(v); }
std::string shortest_number(float v) { return shortest_text(v); }

}  // namespace zv::geometry_model
