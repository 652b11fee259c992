// The proxy preset record: reading PresetParams from the page, the curve text, and the two
// reply objects read from rows.
#include "zelvio/catalog/photos/proxy_presets.h"

#include <cmath>
#include <limits>

namespace zv::catalog {

namespace {

// Must equal kPresetAdjustmentCount + 4, as the highest index params_field_index gives is 43.
constexpr std::size_t kParamsFields = 44;  // name, description, 40 values, curve, document

// The limits are tested before the cast because C++ leaves the conversion of a double beyond
// float's range undefined. 1e39 becomes infinity and -1e39 minus infinity. A value exactly on the
// limit is a tie, which rounds to infinity, hence >= and not >. NaN fails both tests and stays NaN
// through the cast.
float nearest_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half of its last step
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return float(d);
}

// A stored 32-bit value as the page receives it: widened exactly, null when not finite.
template <class J = json>
J f32_json(float f) {
  // JSON has no infinity or NaN, so both become null. J chooses between json and ordered_json.
  // Widening shows the stored value and not the typed one: 0.1 comes out as 0.10000000149011612.
  return std::isfinite(f) ? J(double(f)) : J(nullptr);
}

std::string invalid_length(std::size_t n, const char* expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

// Integers and fractions both pass. A number too large for float is not refused but becomes
// infinity.
Result<float> read_f32(const json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return nearest_f32(v.get<double>());
}

Result<CurvePoint> read_point(const json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
  // Size and element checks alternate so that the first problem from the left is the one reported:
  // [] and [1] give "expected a tuple of size 2", ["a"] gives a type error, and [1,2,3] gives
  // "invalid length 3, expected fewer elements in array".
  CurvePoint p;
  if (v.size() < 1) return fail(invalid_length(v.size(), "a tuple of size 2"));
  ZV_TRY(p.x, read_f32(v[0]));
  if (v.size() < 2) return fail(invalid_length(v.size(), "a tuple of size 2"));
  ZV_TRY(p.y, read_f32(v[1]));
  if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
  return p;
}

Result<std::vector<CurvePoint>> read_curve(const json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<CurvePoint> out;
  // One bad point refuses the whole curve, unlike read_stored_curve, which skips it. An empty
  // array gives a curve that is present but has no points.
  for (const auto& e : v) {
    ZV_TRY(auto p, read_point(e));
    out.push_back(p);
  }
  return out;
}

// Field i of PresetParams (position i + 1 of the field table); null leaves it absent.
Status read_params_field(std::size_t i, const json& v, PresetParams& p) {
  if (v.is_null()) return {};
  if (i == 0) {
    ZV_TRY(p.name, read_value<std::string>(v));
  } else if (i == 1) {
    ZV_TRY(p.description, read_value<std::string>(v));
  } else if (i < 2 + kPresetAdjustmentCount) {
    // Positions 2 to 41: brightness, the first table entry, arrives as 2 and goes to
    // adjustments[0].
    ZV_TRY(p.adjustments[i - 2], read_f32(v));
  } else if (i == 2 + kPresetAdjustmentCount) {
    ZV_TRY(p.luma_curve_points, read_curve(v));
  } else {
    // What remains is position 43, since both callers in from_json keep i below 44.
    ZV_TRY(p.adjustments_json, read_value<std::string>(v));
  }
  return {};
}

// Gives the position that the array form would use for this key. hueRed is entry 12 of the table,
// so it gives 14. The match is exact, case included, and an unknown key gives nothing, which
// from_json passes over.
std::optional<std::size_t> params_field_index(const std::string& key) {
  if (key == "name") return 0;
  if (key == "description") return 1;
  const auto& fields = preset_adjustment_fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (key == fields[i].key) return 2 + i;
  if (key == "lumaCurvePoints") return 2 + kPresetAdjustmentCount;
  if (key == "adjustmentsJson") return 3 + kPresetAdjustmentCount;
  return std::nullopt;
}

// The stored curve, or none (present false): NULL, "", "null", text that is not one JSON array.
// Elements that are not {"input": number, "output": number} are left out.
struct StoredCurve {
  bool present = false;
  std::vector<CurvePoint> points;
};

// Fails only when the column can't be read as optional text. Text that doesn't parse counts as no
// curve.
Result<StoredCurve> read_stored_curve(const sql::Row& row, int col) {
  ZV_TRY(auto text, row.get<std::optional<std::string>>(col));
  StoredCurve curve;
  if (!text || text->empty() || *text == "null") return curve;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return curve;
  // Set before the elements are looked at, so an array with no usable point reads as an empty
  // curve and not as null.
  curve.present = true;
  for (const auto& e : *parsed) {
    if (!e.is_object()) continue;
    auto in = e.find("input"), out = e.find("output");
    // Also drops points that held a non-finite value: an x of 1e39 became infinity, was written as
    // "input":null, and is no number when read back.
    if (in == e.end() || out == e.end() || !in->is_number() || !out->is_number()) continue;
    curve.points.push_back({nearest_f32(in->get<double>()), nearest_f32(out->get<double>())});
  }
  return curve;
}

// The stored document as a JSON value (its members in stored order), or null; never a failure.
ordered_json read_stored_document(const sql::Row& row, int col) {
  // A failed column read is swallowed here and ends as null, so a damaged document doesn't keep
  // the preset from loading.
  auto text = row.get<std::optional<std::string>>(col);
  if (!text || !*text || (*text)->empty() || **text == "null") return nullptr;
  // With exceptions off, bad text yields a discarded value, turned into null on the next line.
  auto parsed = ordered_json::parse(**text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? ordered_json(nullptr) : parsed;
}

}  // namespace

// The order of this table is a contract: it fixes the slots of PresetParams::adjustments, the
// array form sent by the page, and the column order of the SELECT and INSERT statements. Each
// entry gives the page's key, then the column, as in hueRed and hue_red. A new field needs a
// column of that name and a higher kPresetAdjustmentCount and kParamsFields.
const std::array<PresetAdjustmentField, kPresetAdjustmentCount>& preset_adjustment_fields() {
  static const std::array<PresetAdjustmentField, kPresetAdjustmentCount> f = {{
      {"brightness", "brightness"},
      {"contrast", "contrast"},
      {"saturation", "saturation"},
      {"exposure", "exposure"},
      {"highlights", "highlights"},
      {"shadows", "shadows"},
      {"whites", "whites"},
      {"blacks", "blacks"},
      {"temperature", "temperature"},
      {"tint", "tint"},
      {"vibrance", "vibrance"},
      {"clarity", "clarity"},
      {"hueRed", "hue_red"},
      {"hueOrange", "hue_orange"},
      {"hueYellow", "hue_yellow"},
      {"hueGreen", "hue_green"},
      {"hueCyan", "hue_cyan"},
      {"hueBlue", "hue_blue"},
      {"huePurple", "hue_purple"},
      {"hueMagenta", "hue_magenta"},
      {"saturationRed", "saturation_red"},
      {"saturationOrange", "saturation_orange"},
      {"saturationYellow", "saturation_yellow"},
      {"saturationGreen", "saturation_green"},
      {"saturationCyan", "saturation_cyan"},
      {"saturationBlue", "saturation_blue"},
      {"saturationPurple", "saturation_purple"},
      {"saturationMagenta", "saturation_magenta"},
      {"luminanceRed", "luminance_red"},
      {"luminanceOrange", "luminance_orange"},
      {"luminanceYellow", "luminance_yellow"},
      {"luminanceGreen", "luminance_green"},
      {"luminanceCyan", "luminance_cyan"},
      {"luminanceBlue", "luminance_blue"},
      {"luminancePurple", "luminance_purple"},
      {"luminanceMagenta", "luminance_magenta"},
      {"sharpness", "sharpness"},
      {"noiseReduction", "noise_reduction"},
      {"vignette", "vignette"},
      {"grain", "grain"},
  }};
  return f;
}

// Accepts an object with named keys or an array with all 44 positions. No key of an object is
// required here; preset_create makes its own demand for a name.
Result<PresetParams> PresetParams::from_json(const json& j) {
  PresetParams p;
  if (j.is_object()) {
    // Unknown keys are passed over without being read, so their values may be of any type.
    for (auto it = j.begin(); it != j.end(); ++it)
      if (auto i = params_field_index(it.key())) ZV_TRY_VOID(read_params_field(*i, it.value(), p));
    return p;
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    // Elements are read before the length is judged, so a wrong type at position 2 is reported
    // even when the array is also too short. With 45 elements the first 44 are read, then the
    // length is refused.
    for (std::size_t i = 0; i < kParamsFields && i < n; ++i)
      ZV_TRY_VOID(read_params_field(i, j[i], p));
    if (n < kParamsFields) return fail(invalid_length(n, "struct PresetParams with 44 elements"));
    if (n > kParamsFields) return fail(invalid_length(n, "fewer elements in array"));
    return p;
  }
  return fail(invalid_type(j, "struct PresetParams"));
}

// Stores points as {"input":x,"output":y}, the form read_stored_curve looks for. No points give
// "[]", which reads back as a present, empty curve.
std::string curve_points_to_json(const std::vector<CurvePoint>& points) {
  json a = json::array();
  for (const auto& p : points) a.push_back({{"input", f32_json(p.x)}, {"output", f32_json(p.y)}});
  return dump_compact(a);
}

Result<ordered_json> read_proxy_preset(const sql::Row& row) {
  // Index 43. The default flag, created_at, updated_at and the document follow at 44 to 47, as in
  // select_full_sql.
  constexpr int kCurve = 3 + int(kPresetAdjustmentCount);
  ZV_TRY(auto curve, read_stored_curve(row, kCurve));
  ordered_json document = read_stored_document(row, kCurve + 4);
  ordered_json o;
  ZV_TRY(std::string id, row.get<std::string>(0));
  ZV_TRY(std::string name, row.get<std::string>(1));
  ZV_TRY(auto description, row.get<std::optional<std::string>>(2));
  o["id"] = id;
  o["name"] = name;
  o["description"] = description ? ordered_json(*description) : ordered_json(nullptr);
  const auto& fields = preset_adjustment_fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // One adjustment that can't be read as a float fails the whole preset.
    ZV_TRY(float v, row.get<float>(3 + int(i)));
    o[fields[i].key] = f32_json<ordered_json>(v);
  }
  if (curve.present) {
    ordered_json points = ordered_json::array();
    // Points leave as [x, y] pairs, the shape read_curve accepts, though they are stored as
    // objects.
    for (const auto& p : curve.points)
      points.push_back(
          ordered_json::array({f32_json<ordered_json>(p.x), f32_json<ordered_json>(p.y)}));
    o["lumaCurvePoints"] = std::move(points);
  } else {
    o["lumaCurvePoints"] = nullptr;
  }
  ZV_TRY(std::int32_t is_default, row.get<std::int32_t>(kCurve + 1));
  ZV_TRY(std::string created_at, row.get<std::string>(kCurve + 2));
  ZV_TRY(std::string updated_at, row.get<std::string>(kCurve + 3));
  o["isDefaultForRawImport"] = is_default == 1;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  o["adjustmentsJson"] = std::move(document);
  return o;
}

// Reads the six columns of preset_list by position, where the flag is column 3; in the full
// statement it is column 44.
Result<ordered_json> read_proxy_preset_summary(const sql::Row& row) {
  ZV_TRY(std::string id, row.get<std::string>(0));
  ZV_TRY(std::string name, row.get<std::string>(1));
  ZV_TRY(auto description, row.get<std::optional<std::string>>(2));
  ZV_TRY(std::int32_t is_default, row.get<std::int32_t>(3));
  ZV_TRY(std::string created_at, row.get<std::string>(4));
  ZV_TRY(std::string updated_at, row.get<std::string>(5));
  ordered_json o;
  o["id"] = id;
  o["name"] = name;
  o["description"] = description ? ordered_json(*description) : ordered_json(nullptr);
  // Only the value 1 counts as the default.
  o["isDefaultForRawImport"] = is_default == 1;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

}  // namespace zv::catalog
