// The colour panels of the edit parameters: HSL, colour grading and calibration, in the form of
// the editing panel (Frontend*) and of the preview panes (Legacy*). Every number defaults to 0;
// nothing is range-checked. Mind the orders: `balance` comes before `blending` in
// FrontendColorGrading and after it in LegacyColorGrading.
#pragma once

#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::gpu {

// Hue, saturation and luminance for eight colour bands, stored flat. Members stand in the same
// order as the rows of kHslFields, so a new band belongs at the same place in both.
struct FrontendHsl {
  float red_hue = 0, red_saturation = 0, red_luminance = 0;
  float orange_hue = 0, orange_saturation = 0, orange_luminance = 0;
  float yellow_hue = 0, yellow_saturation = 0, yellow_luminance = 0;
  float green_hue = 0, green_saturation = 0, green_luminance = 0;
  float cyan_hue = 0, cyan_saturation = 0, cyan_luminance = 0;
  float blue_hue = 0, blue_saturation = 0, blue_luminance = 0;
  float purple_hue = 0, purple_saturation = 0, purple_luminance = 0;
  float magenta_hue = 0, magenta_saturation = 0, magenta_luminance = 0;

  static Result<FrontendHsl> from_json(const json& j);
  void write_json(std::string& out) const;
  // Compares floats exactly, member by member: 0 equals -0, and a record holding a NaN is not
  // equal even to itself.
  bool operator==(const FrontendHsl&) const = default;
};

// Grading for three tonal ranges with prefixed keys on one level, such as shadowsHue;
// LegacyColorGrading writes the same value as a hue key inside a shadows object. Neither layout
// can stand in for the other.
struct FrontendColorGrading {
  float shadows_hue = 0, shadows_saturation = 0, shadows_luminance = 0;
  float midtones_hue = 0, midtones_saturation = 0, midtones_luminance = 0;
  float highlights_hue = 0, highlights_saturation = 0, highlights_luminance = 0;
  // These two have the same type, so swapping them would compile without a warning and silently
  // exchange values given by position.
  float balance = 0;
  float blending = 0;

  static Result<FrontendColorGrading> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const FrontendColorGrading&) const = default;
};

// The building block of the nested legacy records, used for each colour band and each tonal range
// there.
struct LegacyHslValue {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;

  static Result<LegacyHslValue> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LegacyHslValue&) const = default;
};

// The fifth band is "aquas" here where FrontendHsl says cyan.
struct LegacyHsl {
  // Declared in the order of the colour bands in FrontendHsl, but each band is an object of its
  // own: red hue is reds.hue here and red_hue there.
  LegacyHslValue reds, oranges, yellows, greens, aquas, blues, purples, magentas;

  static Result<LegacyHsl> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LegacyHsl&) const = default;
};

// Three nested ranges and two plain numbers, so five entries at the top level against eleven in
// the frontend form.
struct LegacyColorGrading {
  LegacyHslValue shadows, midtones, highlights;
  float blending = 0;
  float balance = 0;

  static Result<LegacyColorGrading> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LegacyColorGrading&) const = default;
};

// Calibration shifts hue and saturation of red, green and blue, plus one tint for the shadows.
// Keys such as redHue also occur in FrontendHsl, so a key alone doesn't identify the record; the
// caller has to choose the right reader.
struct LegacyColorCalibration {
  float shadows_tint = 0;
  float red_hue = 0, red_saturation = 0;
  float green_hue = 0, green_saturation = 0;
  float blue_hue = 0, blue_saturation = 0;

  // A failed read comes back in the Result, with "struct LegacyColorCalibration" as the type name
  // for the error.
  static Result<LegacyColorCalibration> from_json(const json& j);
  void write_json(std::string& out) const;
  bool operator==(const LegacyColorCalibration&) const = default;
};

// The readers take one parsed value; the writers append the compact object to `out`.
inline Result<FrontendHsl> read_frontend_hsl(const json& j) { return FrontendHsl::from_json(j); }
// The free functions only forward to the members, so format changes belong in the member
// definitions and reach both ways of calling.
inline void write_frontend_hsl(const FrontendHsl& r, std::string& out) { r.write_json(out); }
inline Result<FrontendColorGrading> read_frontend_color_grading(const json& j) {
  return FrontendColorGrading::from_json(j);
}
inline void write_frontend_color_grading(const FrontendColorGrading& r, std::string& out) {
  r.write_json(out);
}
inline Result<LegacyHslValue> read_legacy_hsl_value(const json& j) {
  return LegacyHslValue::from_json(j);
}
// Text already in `out` stays in front, which lets a caller build a larger document in one string.
inline void write_legacy_hsl_value(const LegacyHslValue& r, std::string& out) { r.write_json(out); }
inline Result<LegacyHsl> read_legacy_hsl(const json& j) { return LegacyHsl::from_json(j); }
inline void write_legacy_hsl(const LegacyHsl& r, std::string& out) { r.write_json(out); }
// Expects the nested legacy layout; flat frontend grading goes through
// read_frontend_color_grading.
inline Result<LegacyColorGrading> read_legacy_color_grading(const json& j) {
  return LegacyColorGrading::from_json(j);
}
inline void write_legacy_color_grading(const LegacyColorGrading& r, std::string& out) {
  r.write_json(out);
}
inline Result<LegacyColorCalibration> read_legacy_color_calibration(const json& j) {
  return LegacyColorCalibration::from_json(j);
}
inline void write_legacy_color_calibration(const LegacyColorCalibration& r, std::string& out) {
  r.write_json(out);
}

}  // namespace zv::gpu
