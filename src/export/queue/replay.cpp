// The replay of a photo's edit history into the parameters and geometry of every rendering
// outside the editor. It keeps rules of its own for each edit type and parameter path.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "common.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/gpu/model/packing.h"

namespace zv::export_queue {

using export_records::ExportCropRect;
using export_records::ExportTransforms;
namespace {

using gpu::ExportAdjustments;
using gpu::FrontendLevels;
using gpu::FrontendLevelsChannel;

// Null, text and other non-numbers give the fallback, so an entry with such a value puts its
// parameter back to the default instead of leaving the earlier one.
float number_or(const json& v, float fallback) { return v.is_number() ? v.get<float>() : fallback; }

// Links a path name to a field of the record through a pointer to member, so one table lookup is
// enough to write any slider. The fallback is what the field receives when the entry holds no
// number.
struct Slider {
  float ExportAdjustments::*member;
  float fallback;
};

// Parameter path names of the scalar sliders; some differ from the record's keys.
const std::map<std::string, Slider>& sliders() {
  using A = ExportAdjustments;
  // "whites" writes white_point and "vignetteMidpoint" writes vignette_size, for example.
  // apply_preset looks names up with at(), so removing one that it lists would make it throw.
  static const std::map<std::string, Slider> m = {
      {"exposure", {&A::exposure, 0}},
      {"brightness", {&A::brightness, 0}},
      {"contrast", {&A::contrast, 0}},
      {"highlights", {&A::highlights, 0}},
      {"shadows", {&A::shadows, 0}},
      {"whites", {&A::white_point, 0}},
      {"blacks", {&A::black_point, 0}},
      {"temperature", {&A::temperature, 0}},
      {"tint", {&A::tint, 0}},
      {"vibrance", {&A::vibrance, 0}},
      {"saturation", {&A::saturation, 0}},
      {"sharpness", {&A::sharpness, 0}},
      {"clarity", {&A::clarity, 0}},
      {"dehaze", {&A::dehaze, 0}},
      {"structure", {&A::structure, 0}},
      {"lumaNoiseReduction", {&A::luma_noise_reduction, 0}},
      {"colorNoiseReduction", {&A::color_noise_reduction, 0}},
      {"vignetteAmount", {&A::vignette_amount, 0}},
      {"vignetteRoundness", {&A::vignette_roundness, 0}},
      {"grainAmount", {&A::grain_amount, 0}},
      {"vignetteMidpoint", {&A::vignette_size, 50}},
      {"vignetteFeather", {&A::vignette_feather, 50}},
      {"grainRoughness", {&A::grain_roughness, 50}},
      {"grainSize", {&A::grain_size, 25}},
  };
  return m;
}

// Splits "a.b.c" at its first dot: ("a", "b.c"), or (path, none).
std::pair<std::string, std::optional<std::string>> split_first(const std::string& path) {
  // A trailing dot gives a second part that is present but empty, which is not the same as none.
  auto dot = path.find('.');
  if (dot == std::string::npos) return {path, std::nullopt};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

// enabled is derived: it is false exactly when the channel maps input to output unchanged (0, 1, 1
// in and 0, 1 out). It must be recomputed after every write to a channel, or the flag goes stale.
// Setting in_black to 0.1 turns it on.
void recompute_enabled(FrontendLevelsChannel& c) {
  c.enabled = !(c.in_black == 0 && c.in_gamma == 1 && c.in_white == 1 && c.out_black == 0 &&
                c.out_white == 1);
}

// The pointer refers into l and is valid only while that record lives; an unknown name gives null.
FrontendLevelsChannel* levels_channel(FrontendLevels& l, const std::string& name) {
  if (name == "rgb") return &l.rgb;
  if (name == "red") return &l.red;
  if (name == "green") return &l.green;
  if (name == "blue") return &l.blue;
  return nullptr;
}

void set_levels_channel(FrontendLevelsChannel& c, const json& value) {
  // An empty object or another kind of value leaves the channel as it was, including its enabled
  // flag.
  if (!value.is_object() || value.empty()) return;
  for (auto it = value.begin(); it != value.end(); ++it)
    gpu::set_levels_channel_field(c, it.key(), it.value());
  recompute_enabled(c);
}

void set_levels_path(std::optional<FrontendLevels>& levels, const std::string& path,
                     const json& value) {
  if (path == "levels") {
    if (value.is_null()) {
      levels.reset();
    } else if (value.is_object()) {
      // A whole "levels" object replaces everything set before: it starts from defaults, so a
      // channel it does not name loses its earlier edits. Null removes the levels, and other kinds
      // of value change nothing.
      levels = FrontendLevels{};
      for (const char* name : {"rgb", "red", "green", "blue"})
        if (auto it = value.find(name); it != value.end())
          set_levels_channel(*levels_channel(*levels, name), *it);
    }
    return;
  }
  // A single field can arrive before any whole levels object, so the record is created with
  // defaults first.
  if (!levels) levels = FrontendLevels{};
  // Expects a path that begins with "levels.", whose length is 7. "levels.red" leaves no field and
  // takes an object for the channel, while a third part names a single field.
  auto [name, field] = split_first(path.substr(7));  // after "levels."
  FrontendLevelsChannel* c = levels_channel(*levels, name);
  if (!c) return;
  if (!field) {
    set_levels_channel(*c, value);
  } else {
    gpu::set_levels_channel_field(*c, *field, value);
    recompute_enabled(*c);
  }
}

gpu::LegacyHslValue* hsl_band(gpu::LegacyHsl& h, const std::string& name) {
  static const std::map<std::string, gpu::LegacyHslValue gpu::LegacyHsl::*> bands = {
      {"reds", &gpu::LegacyHsl::reds},       {"oranges", &gpu::LegacyHsl::oranges},
      {"yellows", &gpu::LegacyHsl::yellows}, {"greens", &gpu::LegacyHsl::greens},
      {"aquas", &gpu::LegacyHsl::aquas},     {"blues", &gpu::LegacyHsl::blues},
      {"purples", &gpu::LegacyHsl::purples}, {"magentas", &gpu::LegacyHsl::magentas}};
  auto it = bands.find(name);
  // Applies the stored member pointer to h, so the caller writes straight into the record; an
  // unknown band gives null and the write is skipped.
  return it == bands.end() ? nullptr : &(h.*(it->second));
}

float* hsl_property(gpu::LegacyHslValue& v, const std::string& name) {
  if (name == "hue") return &v.hue;
  if (name == "saturation") return &v.saturation;
  if (name == "luminance") return &v.luminance;
  return nullptr;
}

// "band.property" of a group of three-value bands.
float* band_property(gpu::LegacyHslValue* band, const std::optional<std::string>& rest) {
  // The dot must be checked first: without one, split_first returns no second part and reading
  // *prop below would be undefined. "reds.hue" leads to the hue, "reds" alone gives null.
  if (!band || !rest || rest->find('.') == std::string::npos) return nullptr;
  auto [_, prop] = split_first(*rest);
  return hsl_property(*band, *prop);
}

// Elements without a numeric x and y are skipped while the others are kept. Points stay in the
// order of the array; nothing is sorted or limited to a range here.
std::vector<gpu::CurvePoint> parse_curve_points(const json& array) {
  std::vector<gpu::CurvePoint> out;
  for (const auto& e : array)
    if (e.is_object()) {
      auto x = e.find("x"), y = e.find("y");
      if (x != e.end() && y != e.end() && x->is_number() && y->is_number())
        out.push_back({x->get<float>(), y->get<float>()});
    }
  return out;
}

// The group record is created on first use, with its defaults, before the rest of the path is
// examined.
void set_group_path(ExportAdjustments& a, const std::string& group, const std::string& rest,
                    const json& value) {
  if (group == "hsl") {
    if (!a.hsl) a.hsl = gpu::LegacyHsl{};
    auto [band, _] = split_first(rest);
    // rest is passed whole, band included, because band_property splits the band off again.
    if (float* f = band_property(hsl_band(*a.hsl, band), rest)) *f = number_or(value, 0);
  } else if (group == "curves") {
    if (!a.curves) a.curves = gpu::ExportCurves{};
    // Unlike the sliders, a curve keeps its earlier points when the value is no array. An empty
    // array does replace them, with an empty list.
    if (!value.is_array()) return;
    std::vector<gpu::CurvePoint>* list = rest == "luma"    ? &a.curves->luma
                                         : rest == "red"   ? &a.curves->red
                                         : rest == "green" ? &a.curves->green
                                         : rest == "blue"  ? &a.curves->blue
                                                           : nullptr;
    if (list) *list = parse_curve_points(value);
  } else if (group == "colorGrading") {
    if (!a.color_grading) a.color_grading = gpu::LegacyColorGrading{};
    auto& g = *a.color_grading;
    // These two are plain numbers directly under the group, so they are handled before the rest is
    // read as a band and a property.
    if (rest == "blending") {
      g.blending = number_or(value, 0);
    } else if (rest == "balance") {
      g.balance = number_or(value, 0);
    } else {
      auto [band, _] = split_first(rest);
      gpu::LegacyHslValue* b = band == "shadows"      ? &g.shadows
                               : band == "midtones"   ? &g.midtones
                               : band == "highlights" ? &g.highlights
                                                      : nullptr;
      if (float* f = band_property(b, rest)) *f = number_or(value, 0);
    }
  }
}

// out is assigned only on success, so after a failure it still holds what it held before.
bool parses_as_json(const std::string& text, json& out) {
  auto r = parse_json(text);
  if (!r) return false;
  out = std::move(r).value();
  return true;
}

// Removes every quote at both ends, not just one pair, and leaves inner ones. A text made only of
// quotes becomes empty.
std::string strip_quotes(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// A whole text as a floating-point number, without surrounding blanks or hexadecimal forms.
std::optional<double> parse_float(const std::string& s) {
  // strtod skips leading blanks by itself, so they have to be refused before the call.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod would read "0x10" as 16.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The parse must end at the last character, which refuses "90deg" and "90 ".
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

void apply_crop(ExportTransforms& t, const std::string& value) {
  json v;
  if (!parses_as_json(value, v)) return;
  // The value may be encoded twice, as a JSON string that itself contains the object. get makes a
  // copy of the text first, so v can be source and target of the second parse.
  if (v.is_string() && !parses_as_json(v.get<std::string>(), v)) return;
  if (!v.is_object()) return;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = v.find(k);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
  // An incomplete crop, or one with a zero or negative side, is ignored as a whole and the earlier
  // crop stays in force.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return;
  // Each valid entry replaces the crop entirely. An entry without rotationAngle sets the angle to
  // 0 instead of carrying over the previous one.
  ExportCropRect c{float(*x), float(*y), float(*w), float(*h), num("rotationAngle").value_or(0),
                   false};
  if (auto p = v.find("padOutside"); p != v.end() && p->is_boolean())
    c.pad_outside = p->get<bool>();
  t.crop = c;
}

void apply_flip(ExportTransforms& t, const std::optional<std::string>& path,
                const std::string& value) {
  json v;
  if (parses_as_json(value, v)) {
    if (!v.is_object()) return;
    // The entry states the flip itself and does not toggle it. A key that is missing or not a
    // boolean leaves that axis as it was.
    if (auto h = v.find("flipH"); h != v.end() && h->is_boolean()) t.flip_h = h->get<bool>();
    if (auto f = v.find("flipV"); f != v.end() && f->is_boolean()) t.flip_v = f->get<bool>();
    return;
  }
  if (path == "flipH") t.flip_h = strip_quotes(value) == "true";
  if (path == "flipV") t.flip_v = strip_quotes(value) == "true";
}

void apply_orientation(ExportTransforms& t, const std::string& value) {
  json v;
  if (!parses_as_json(value, v) || !v.is_object()) return;
  auto q = v.find("quarterTurns");
  if (q == v.end() || !q->is_number_integer()) return;
  // Values above the signed 64-bit range are refused, since the conversion below would change
  // them.
  if (q->is_number_unsigned() && q->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return;
  const std::int64_t n = q->get<std::int64_t>();
  // Brings any count into 0 to 3. The remainder of a negative number is negative in C++, hence the
  // added 4: -1 gives -1, then 3, and 6 gives 2. The result replaces the earlier orientation and
  // is not added to it.
  t.orientation_quarter_turns = std::int32_t(((n % 4) + 4) % 4);
}

void apply_rotation(ExportTransforms& t, const std::string& value) {
  // The bare number, quoted or not, is tried first. It would also parse as JSON, but not as an
  // object, so the branch below would drop it.
  if (auto v = parse_float(strip_quotes(value))) {
    t.rotation = *v;
    return;
  }
  json j;
  if (!parses_as_json(value, j) || !j.is_object()) return;
  if (auto r = j.find("rotation"); r != j.end() && r->is_number()) t.rotation = r->get<double>();
}

// Lays a preset over the current state: keys it lacks keep their earlier values. The order of the
// steps is fixed here and does not depend on the order of keys in the object.
void apply_preset(ExportAdjustments& a, const json& v) {
  if (!v.is_object()) return;
  auto has = [&](const char* k) { return v.contains(k); };
  // Only numbers are written. A null slider in a preset leaves the earlier value, whereas
  // apply_adjustment_path would write the fallback.
  auto write_numbers = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (auto it = v.find(k); it != v.end() && it->is_number())
        a.*(sliders().at(k).member) = it->get<float>();
  };
  // The key must exist, because at() throws otherwise; the calls below test has() first.
  auto raw = [&](const char* k, std::optional<json>& slot) {
    const json& x = v.at(k);
    if (x.is_null())
      slot.reset();
    else
      slot = x;
  };
  write_numbers({"exposure", "brightness", "contrast", "highlights", "shadows", "whites", "blacks",
                 "temperature", "tint"});
  // A preset that brings temperature or tint but no wb clears the wb left by earlier edits, so the
  // old value does not remain beside the new sliders. The two groups below follow the same
  // pattern.
  if (has("wb"))
    raw("wb", a.wb);
  else if (has("temperature") || has("tint"))
    a.wb.reset();
  // A null lumaCurve does not count as a curve and leaves tone_curves alone, while the mere
  // presence of curves clears it, even when null.
  if (has("toneCurves"))
    raw("toneCurves", a.tone_curves);
  else if (has("curves") || (has("lumaCurve") && !v.at("lumaCurve").is_null()))
    a.tone_curves.reset();
  if (has("tone"))
    raw("tone", a.tone);
  else if (has("exposure") || has("brightness") || has("contrast") || has("saturation"))
    a.tone.reset();
  write_numbers({"vibrance", "saturation", "sharpness", "clarity", "dehaze", "structure",
                 "lumaNoiseReduction", "colorNoiseReduction", "vignetteAmount", "vignetteMidpoint",
                 "vignetteRoundness", "vignetteFeather", "grainAmount", "grainSize",
                 "grainRoughness"});
  // Null has to be handled here, since merge_adjustment_object returns at once on null and would
  // leave the group standing.
  auto null_clears = [&](const char* k, auto& group) {
    if (auto it = v.find(k); it != v.end() && it->is_null()) group.reset();
  };
  null_clears("curves", a.curves);
  null_clears("hsl", a.hsl);
  null_clears("colorGrading", a.color_grading);
  null_clears("colorCalibration", a.color_calibration);
  if (has("levels")) set_levels_path(a.levels, "levels", v.at("levels"));
  // Merging changes only the leaves that are present: {"hsl": {"reds": {"hue": 10}}} sets that one
  // hue and keeps the other bands.
  for (const char* k : {"hsl", "curves", "colorGrading", "colorCalibration"})
    if (auto it = v.find(k); it != v.end() && it->is_object()) merge_adjustment_object(a, k, *it);
  // Runs after the merge, so lumaCurve wins when the preset also carries curves.luma.
  if (auto it = v.find("lumaCurve"); it != v.end() && it->is_array())
    apply_adjustment_path(a, "curves.luma", *it);
}

}  // namespace

Result<std::vector<gpu::LocalMask>> parse_local_mask_list(const json& array) {
  return read_value<std::vector<gpu::LocalMask>>(array);
}

Result<std::vector<gpu::HealSpot>> parse_heal_spot_list(const json& array) {
  return read_value<std::vector<gpu::HealSpot>>(array);
}

// Takes the full path with its prefix, as the table keys are written. The record is created on
// first use, and a value that is no number is stored as 0.
void set_color_calibration_path(ExportAdjustments& a, const std::string& path, const json& value) {
  if (!a.color_calibration) a.color_calibration = gpu::LegacyColorCalibration{};
  auto& c = *a.color_calibration;
  const float v = number_or(value, 0);
  static const std::map<std::string, float gpu::LegacyColorCalibration::*> fields = {
      {"colorCalibration.shadowsTint", &gpu::LegacyColorCalibration::shadows_tint},
      {"colorCalibration.redHue", &gpu::LegacyColorCalibration::red_hue},
      {"colorCalibration.redSaturation", &gpu::LegacyColorCalibration::red_saturation},
      {"colorCalibration.greenHue", &gpu::LegacyColorCalibration::green_hue},
      {"colorCalibration.greenSaturation", &gpu::LegacyColorCalibration::green_saturation},
      {"colorCalibration.blueHue", &gpu::LegacyColorCalibration::blue_hue},
      {"colorCalibration.blueSaturation", &gpu::LegacyColorCalibration::blue_saturation}};
  if (auto it = fields.find(path); it != fields.end()) c.*(it->second) = v;
}

// Applies one value to the field its path names. Slider names are matched first and exactly; the
// remaining paths go to the group that owns them, and a path nobody recognises is ignored without
// an error.
void apply_adjustment_path(ExportAdjustments& a, const std::string& path, const json& value) {
  if (auto it = sliders().find(path); it != sliders().end()) {
    a.*(it->second.member) = number_or(value, it->second.fallback);
    return;
  }
  // These groups are kept as raw JSON without being checked here; null removes them.
  auto raw = [&](std::optional<json>& slot) {
    if (value.is_null())
      slot.reset();
    else
      slot = value;
  };
  if (path == "wb") return raw(a.wb);
  if (path == "tone") return raw(a.tone);
  if (path == "toneCurves") return raw(a.tone_curves);
  if (path == "masks") {
    auto m = value.is_array() ? parse_local_mask_list(value)
                              : Result<std::vector<gpu::LocalMask>>(fail(""));
    // A value that is no array or cannot be read empties the list; masks from an earlier entry do
    // not survive it. Healing spots behave the same way.
    a.masks = m ? std::move(m).value() : std::vector<gpu::LocalMask>{};
    return;
  }
  if (path == "healing") {
    auto h = value.is_array() ? parse_heal_spot_list(value)
                              : Result<std::vector<gpu::HealSpot>>(fail(""));
    a.healing = h ? std::move(h).value() : std::vector<gpu::HealSpot>{};
    return;
  }
  if (path == "levels" || path.rfind("levels.", 0) == 0)
    return set_levels_path(a.levels, path, value);
  if (path.size() > 16 && path.rfind("colorCalibration.", 0) == 0)
    return set_color_calibration_path(a, path, value);
  auto [group, rest] = split_first(path);
  // A bare group name such as "hsl" has no rest and changes nothing here; whole objects reach the
  // groups through merge_adjustment_object.
  if (rest && (group == "hsl" || group == "curves" || group == "colorGrading"))
    set_group_path(a, group, *rest, value);
}

// Walks down nested objects and joins the keys with dots until it meets a value that is no object,
// which is applied under the full path. Arrays count as such values, so {"luma": [...]} under
// "curves" is applied once as "curves.luma". Nulls and empty objects change nothing.
void merge_adjustment_object(ExportAdjustments& a, const std::string& prefix, const json& value) {
  if (value.is_null()) return;
  if (!value.is_object()) return apply_adjustment_path(a, prefix, value);
  for (auto it = value.begin(); it != value.end(); ++it)
    merge_adjustment_object(a, prefix + "." + it.key(), it.value());
}

Result<std::pair<ExportAdjustments, ExportTransforms>> load_export_adjustments(
    sql::Db& db, const std::string& photo_id) {
  // The cursor marks the last entry in force. With a cursor of 5 and entries 1 to 8, entries 6 to
  // 8 are left out. A photo without a cursor, an unknown photo and a failed read all give -1,
  // which matches no entry numbered from 0 upwards.
  const std::int64_t cursor =
      db.query_value<std::int64_t>("SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?",
                                   {photo_id})
          .value_or(-1);
  // Ascending order is essential: a later entry overrides an earlier one, and a reset wipes what
  // came before it.
  auto st = db.prepare(
      "SELECT parameter_path, parameter_value, edit_type FROM photo_adjustments_history "
      "WHERE photo_id = ? AND sequence <= ? ORDER BY sequence ASC");
  if (!st) return fail("Erreur préparation requête: " + st.error());
  if (auto b = st->bind_all({photo_id, cursor}); !b) return fail("Query error: " + b.error());
  // The path may be null because several edit types, such as rotation and crop, carry everything
  // in the value.
  struct HistoryRow {
    std::optional<std::string> path;
    std::string value;
    std::string type;
  };
  std::vector<HistoryRow> rows;
  while (true) {
    auto has = st->step();
    if (!has || !*has) break;
    auto path = st->row().get<std::optional<std::string>>(0);
    auto value = st->row().get<std::string>(1);
    auto type = st->row().get<std::optional<std::string>>(2);
    // The outer test asks whether each column could be read; a row that fails it is skipped. A
    // null path is kept as none, and a null type counts as "adjustment".
    if (path && value && type) rows.push_back({*path, *value, type->value_or("adjustment")});
  }

  ExportAdjustments a;
  ExportTransforms t;
  for (const auto& r : rows) {
    if (r.type == "adjustment") {
      json v;
      // An adjustment without a path, or whose value is not valid JSON, is skipped and the replay
      // goes on with the next entry.
      if (r.path && parses_as_json(r.value, v)) apply_adjustment_path(a, *r.path, v);
    } else if (r.type == "preset") {
      json v;
      if (parses_as_json(r.value, v)) apply_preset(a, v);
    } else if (r.type == "reset") {
      // Clears the adjustments and the geometry together, so only later entries count. Exposure 1,
      // reset, contrast 10 ends with contrast alone.
      a = ExportAdjustments{};
      t = ExportTransforms{};
    } else if (r.type == "rotation") {
      apply_rotation(t, r.value);
    } else if (r.type == "flip") {
      apply_flip(t, r.path, r.value);
    } else if (r.type == "crop" || r.type == "straighten") {
      // Both types carry the same kind of object, with the angle in rotationAngle, so the latest
      // of either replaces the crop.
      apply_crop(t, r.value);
    } else if (r.type == "orientation") {
      apply_orientation(t, r.value);
    }
  }
  // Has to stay ahead of the return, which moves a and t away.
  print_line(
      fmt::format("[ExportQueue] Ajustements chargés pour photo {}: brightness={}, "
                  "contrast={}, rotation={}",
                  photo_id, a.brightness, a.contrast, t.rotation));
  return std::make_pair(std::move(a), std::move(t));
}

}  // namespace zv::export_queue
