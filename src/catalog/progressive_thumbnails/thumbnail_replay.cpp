/*
 * Rebuilds a photo's geometric transforms and colour adjustments by folding its edit history,
 * oldest row first, up to the photo's current sequence. Both loaders walk the rows through one
 * query helper and differ in the edit types they select and in how a row changes the result. Rows
 * that cannot be read leave the state built so far alone, so one bad edit does not lose the
 * others. Adjustment values are routed by their dotted path, and a preset is flattened into such
 * paths so that it follows the same route. A separate last step fits a straighten crop to the size
 * of the file that is rendered.
 */
#include "zelvio/catalog/progressive_thumbnails/thumbnail_replay.h"

#include <charconv>

#include "zelvio/core/log.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/imaging/decode.h"

namespace zv::progressive_thumbnails {

using geometry_model::CropData;

namespace {

// One history row detached from the statement. The path may be NULL in the table; the other two
// columns must hold text or the row is skipped.
struct Row {
  std::optional<std::string> path;
  std::string value;
  std::string edit_type;
};

// Gives -1 when the column is NULL or the query yields no value; the filter "sequence <= -1" then
// selects none of the rows numbered from 0.
std::int64_t read_cursor(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_value<std::int64_t>(
      "SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?", {photo_id});
  return r ? *r : -1;
}

// Walks the photo's rows of the given types up to the cursor. A row whose columns do not read
// is passed over; a failing step ends the walk with what was folded so far.
template <class F>
std::size_t for_each_row(sql::Db& conn, const std::string& photo_id, const char* types, F fn) {
  const std::int64_t cursor = read_cursor(conn, photo_id);
  // The list of types is spliced into the text because one placeholder cannot stand for a list, so
  // callers must pass quoted literals and never data. The photo id and the cursor are bound.
  const std::string sql = std::string(
                              "SELECT parameter_path, parameter_value, edit_type FROM "
                              "photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND "
                              "edit_type IN (") +
                          types + ") ORDER BY sequence ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return 0;
  if (!stmt->bind_all({photo_id, cursor})) return 0;
  std::size_t n = 0;
  for (;;) {
    auto step = stmt->step();
    if (!step || !*step) break;
    const sql::Row row = stmt->row();
    auto path = row.get<std::optional<std::string>>(0);
    auto value = row.get<std::string>(1);
    auto type = row.get<std::string>(2);
    if (!path || !value || !type) continue;
    // Counts the rows handed to fn, not those skipped above.
    ++n;
    fn(Row{*path, *value, *type});
  }
  return n;
}

std::optional<json> parse(std::string_view text) {
  auto r = parse_json(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// The whole text must be a number: "12.5" reads, "12.5px" does not. std::from_chars takes no
// leading plus sign, so one is stripped first.
std::optional<double> plain_float(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// For an unsigned type std::from_chars rejects a minus sign, so "-1" gives nothing, as does a
// number too large for 64 bits.
std::optional<std::uint64_t> plain_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reduces a count to 0..3, so 5 becomes 1. Negative numbers, fractions and other types give
// nothing, and the caller decides whether to keep the old value or fall back to 0.
std::optional<std::uint8_t> quarter_turns_of(const json& v) {
  if (v.is_number_unsigned()) return std::uint8_t(v.get<std::uint64_t>() % 4);
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return std::uint8_t(v.get<std::int64_t>() % 4);
  return std::nullopt;
}

// Does not coerce: "yes" or 1 gives nothing, so a mistyped member is treated like a missing one.
std::optional<bool> member_bool(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> member_number(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A key that holds null still counts as present; apply_preset tests for null separately where that
// matters.
bool has(const json& j, const char* key) { return j.is_object() && j.contains(key); }

// Folds one row into t. Later rows overwrite earlier ones, and a value that does not read leaves t
// as it was, so the last readable row of a kind wins.
void apply_transform_row(ThumbnailTransforms& t, const Row& row) {
  const std::string& type = row.edit_type;
  if (type == "rotation") {
    // Two stored forms are accepted: bare text such as "12.5", tried first, and an object such as
    // {"rotation": 7}.
    if (auto v = plain_float(row.value)) {
      t.rotation = *v;
      ZV_INFO(kProgressiveLog, "[Load Transforms] Applied rotation: {}", *v);
    } else if (auto j = parse(row.value); j && member_number(*j, "rotation")) {
      t.rotation = *member_number(*j, "rotation");
      ZV_INFO(kProgressiveLog, "[Load Transforms] Applied rotation from JSON: {}", t.rotation);
    }
  } else if (type == "flip") {
    auto j = parse(row.value);
    if (!j) return;
    if (auto h = member_bool(*j, "flipH")) {
      t.flip_h = *h;
      ZV_INFO(kProgressiveLog, "[Load Transforms] Applied flipH: {}", *h);
    }
    // Each flip is set apart from the other, so a row that names one axis keeps the other from
    // earlier rows.
    if (auto v = member_bool(*j, "flipV")) {
      t.flip_v = *v;
      ZV_INFO(kProgressiveLog, "[Load Transforms] Applied flipV: {}", *v);
    }
  } else if (type == "crop" || type == "straighten") {
    auto j = parse(row.value);
    if (j && j->is_string()) j = parse(j->get<std::string>());  // stored double-encoded
    if (!j) return;
    auto crop = CropData::from_json(*j);
    if (!crop) {
      ZV_WARN(kProgressiveLog, "[Load Transforms] Échec parsing CropData pour edit_type={}", type);
      return;
    }
    // The crop and its type are set together, and only after the value has parsed.
    // scale_straighten_crop chooses by the type, so a type left from another row would scale the
    // wrong crop.
    t.crop = *crop;
    t.crop_edit_type = type;
    ZV_INFO(kProgressiveLog, "[Load Transforms] {} appliqué: x={}, y={}, w={}, h={}, rot={}°", type,
            crop->x, crop->y, crop->width, crop->height, crop->rotation_angle);
  } else if (type == "orientation") {
    // JSON is tried first, which decides how bare text is taken: "2" is valid JSON but no object
    // and changes nothing, while "+3" is not JSON and goes on to plain_unsigned, giving 3.
    if (auto j = parse(row.value)) {
      if (auto it = j->is_object() ? j->find("quarterTurns") : j->end(); it != j->end()) {
        if (auto q = quarter_turns_of(*it)) {
          t.orientation_quarter_turns = *q;
          ZV_INFO(kProgressiveLog, "[Load Transforms] Applied orientation quarterTurns: {}", *q);
        }
      }
    } else if (auto n = plain_unsigned(row.value)) {
      t.orientation_quarter_turns = std::uint8_t(*n % 4);
    }
  } else if (type == "reset") {
    auto j = parse(row.value);
    // A reset without transforms, for instance one that carries only adjustments, keeps the
    // transforms and the crop.
    if (!j || !has(*j, "transforms")) return;
    const json& tr = (*j)["transforms"];
    // Here a missing or mistyped member goes to its default and does not keep the earlier value,
    // as a flip row would.
    t.rotation = member_number(tr, "rotation").value_or(0.0);
    t.flip_h = member_bool(tr, "flipH").value_or(false);
    t.flip_v = member_bool(tr, "flipV").value_or(false);
    t.orientation_quarter_turns = 0;
    if (tr.is_object() && tr.contains("orientationQuarterTurns"))
      t.orientation_quarter_turns = quarter_turns_of(tr["orientationQuarterTurns"]).value_or(0);
    // The crop goes even if the reset's transforms were to hold one, as no crop is read from them.
    t.crop.reset();
    t.crop_edit_type.reset();
    ZV_INFO(kProgressiveLog, "[Load Transforms] Reset appliqué: rotation={}, crop=None",
            t.rotation);
  }
}

// ---- adjustments ----

float as_is(float v) { return v; }

// A history holds each slider, under either record's key, in the units the export reads it in;
// the frontend record's vignette fields are the block's fractions, not those percentages.
void apply_scalar_field(gpu::FrontendAdjustments& a, std::string_view key, double number) {
  // Maps a history key to a field, with a conversion that leaves the value alone unless the entry
  // names another.
  struct Entry {
    const char* key;
    float gpu::FrontendAdjustments::*field;
    float (*convert)(float) = as_is;
  };
  using A = gpu::FrontendAdjustments;
  // Several keys may share a field, and the key then decides the unit: vignetteAmount -30 and
  // vignetteIntensity -0.3 both store -0.3.
  static const Entry table[] = {
      {"brightness", &A::brightness},
      {"contrast", &A::contrast},
      {"exposure", &A::exposure},
      {"saturation", &A::saturation},
      {"vibrance", &A::vibrance},
      {"temperature", &A::temperature},
      {"tint", &A::tint},
      {"highlights", &A::highlights},
      {"shadows", &A::shadows},
      {"whites", &A::whites},
      {"whitePoint", &A::whites},
      {"blacks", &A::blacks},
      {"blackPoint", &A::blacks},
      {"sharpness", &A::sharpness},
      {"clarity", &A::clarity},
      {"dehaze", &A::dehaze},
      {"structure", &A::structure},
      {"denoise", &A::denoise},
      {"lumaNoiseReduction", &A::luma_noise_reduction},
      {"colorNoiseReduction", &A::color_noise_reduction},
      {"chromaticAberrationRedCyan", &A::chromatic_aberration_red_cyan},
      {"chromaticAberrationBlueYellow", &A::chromatic_aberration_blue_yellow},
      {"vignetteIntensity", &A::vignette_intensity},
      {"vignetteAmount", &A::vignette_intensity, gpu::vignette_fraction},
      {"vignetteMidpoint", &A::vignette_midpoint, gpu::vignette_fraction},
      {"vignetteSize", &A::vignette_midpoint, gpu::vignette_fraction},
      {"vignetteFeather", &A::vignette_feather, gpu::vignette_fraction},
      {"vignetteRoundness", &A::vignette_roundness, gpu::vignette_fraction},
      {"grainAmount", &A::grain_amount},
      {"grainSize", &A::grain_size},
      {"grainRoughness", &A::grain_roughness},
  };
  for (const auto& e : table)
    if (key == e.key) return void(a.*e.field = e.convert(float(number)));
  // Keys that are expected but have no field in the table; they return here so that the trace
  // below reports unknown ones alone.
  for (const char* ignored : {"centre", "texture", "lutIntensity", "negativeRedBalance",
                              "negativeGreenBalance", "negativeBlueBalance"})
    if (key == ignored) return;
  ZV_LOG(log::Level::trace, kProgressiveLog, "[apply_scalar_field] path inconnu ignoré: {} = {}",
         key, number);
}

void set_color_grading_field(gpu::FrontendColorGrading& g, std::string_view key, double n) {
  struct Entry {
    const char* key;
    float gpu::FrontendColorGrading::*field;
  };
  using G = gpu::FrontendColorGrading;
  static const Entry table[] = {
      {"shadowsHue", &G::shadows_hue},
      {"shadowsSaturation", &G::shadows_saturation},
      {"shadowsLuminance", &G::shadows_luminance},
      {"midtonesHue", &G::midtones_hue},
      {"midtonesSaturation", &G::midtones_saturation},
      {"midtonesLuminance", &G::midtones_luminance},
      {"highlightsHue", &G::highlights_hue},
      {"highlightsSaturation", &G::highlights_saturation},
      {"highlightsLuminance", &G::highlights_luminance},
      {"balance", &G::balance},
      {"blending", &G::blending},
  };
  // The frontend record's key, "midtonesHue", or the history's path as the export reads it,
  // "midtones.hue".
  std::string joined(key);
  if (const auto dot = joined.find('.'); dot != std::string::npos)
    for (const char* p : {"hue", "saturation", "luminance"})
      if (joined.compare(dot + 1, std::string::npos, p) == 0) {
        // For "midtones.hue" the dot sits at index 8; removing it gives "midtoneshue", and raising
        // the letter now at index 8 gives "midtonesHue". The tail must match one of the three
        // lower-case names exactly, so "midtones.hue.x" stays as it is and finds no entry.
        joined.erase(dot, 1);
        joined[dot] = char(joined[dot] - 'a' + 'A');
        break;
      }
  for (const auto& e : table)
    if (joined == e.key) g.*e.field = float(n);
}

// The three fields of one colour of the HSL panel; every alias of a colour names one slot.
float* hsl_field(gpu::FrontendHsl& h, std::string_view colour, std::string_view property) {
  struct Colour {
    std::initializer_list<const char*> names;
    float gpu::FrontendHsl::*hue;
    float gpu::FrontendHsl::*saturation;
    float gpu::FrontendHsl::*luminance;
  };
  using H = gpu::FrontendHsl;
  static const Colour colours[] = {
      {{"red", "reds"}, &H::red_hue, &H::red_saturation, &H::red_luminance},
      {{"orange", "oranges"}, &H::orange_hue, &H::orange_saturation, &H::orange_luminance},
      {{"yellow", "yellows"}, &H::yellow_hue, &H::yellow_saturation, &H::yellow_luminance},
      {{"green", "greens"}, &H::green_hue, &H::green_saturation, &H::green_luminance},
      {{"aqua", "aquas", "cyan", "cyans"}, &H::cyan_hue, &H::cyan_saturation, &H::cyan_luminance},
      {{"blue", "blues"}, &H::blue_hue, &H::blue_saturation, &H::blue_luminance},
      {{"purple", "purples"}, &H::purple_hue, &H::purple_saturation, &H::purple_luminance},
      {{"magenta", "magentas"}, &H::magenta_hue, &H::magenta_saturation, &H::magenta_luminance},
  };
  // The pointer returned leads into h itself, so the caller writes through it and must not keep it
  // longer than h.
  for (const auto& c : colours)
    for (const char* name : c.names)
      if (colour == name) {
        if (property == "hue") return &(h.*c.hue);
        if (property == "saturation") return &(h.*c.saturation);
        if (property == "luminance") return &(h.*c.luminance);
        // The colour is known but the property is not; no other entry can match, so the search
        // ends.
        return nullptr;
      }
  return nullptr;
}

// These values map the range 0 to 1 onto itself. The enabled flag is left out because it is
// derived from this result.
bool channel_is_default(const gpu::FrontendLevelsChannel& c) {
  return c.in_black == 0 && c.in_gamma == 1 && c.in_white == 1 && c.out_black == 0 &&
         c.out_white == 1;
}

// Replaces the whole channel: fields the object leaves out return to their defaults. A value that
// is not an object gives a default, disabled channel.
void apply_levels_channel(gpu::FrontendLevelsChannel& c, const json& value) {
  c = gpu::FrontendLevelsChannel{};
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      gpu::set_levels_channel_field(c, it.key(), it.value());
  c.enabled = !channel_is_default(c);
}

gpu::FrontendLevelsChannel* levels_channel(gpu::FrontendLevels& l, std::string_view name) {
  if (name == "rgb") return &l.rgb;
  if (name == "red") return &l.red;
  if (name == "green") return &l.green;
  if (name == "blue") return &l.blue;
  return nullptr;
}

// Returns true when the path belongs to levels, even if the value changed nothing, so that the
// caller stops there. It deals with null itself and must therefore run before the caller's general
// null rule.
bool apply_levels_path(std::optional<gpu::FrontendLevels>& levels, std::string_view path,
                       const json& value) {
  if (path == "levels") {
    if (value.is_null()) {
      levels.reset();
    } else if (value.is_object()) {
      // An object stands for the complete block, so channels it does not name go back to default.
      // A value that is neither null nor an object leaves the block alone.
      levels = gpu::FrontendLevels{};
      for (const char* ch : {"rgb", "red", "green", "blue"})
        if (value.contains(ch)) apply_levels_channel(*levels_channel(*levels, ch), value[ch]);
    }
    return true;
  }
  // A substr longer than the path is cut short and does not throw, so short paths just fail the
  // comparison.
  if (path.substr(0, 7) != "levels.") return false;
  const std::string_view rest = path.substr(7);
  const auto dot = rest.find('.');
  // Without a further dot the count is npos and the whole rest is the channel: "levels.red" gives
  // "red".
  const std::string_view channel = rest.substr(0, dot);
  if (dot == std::string_view::npos) {
    if (!levels_channel(*(levels ? &*levels : &levels.emplace()), channel)) return true;
    apply_levels_channel(*levels_channel(*levels, channel), value);
    return true;
  }
  if (!levels) levels.emplace();
  if (auto* c = levels_channel(*levels, channel)) {
    // Sets one field and keeps the channel's others, unlike a value for the whole channel. What
    // follows the channel's dot is the field name: "levels.rgb.inBlack" gives "inBlack".
    gpu::set_levels_channel_field(*c, rest.substr(dot + 1), value);
    // Worked out again after each change, so 25.5 followed by 0 turns the channel on and then off
    // again.
    c->enabled = !channel_is_default(*c);
  }
  return true;
}

template <class T>
std::vector<T> list_or_empty(const json& value) {
  // A value that does not read as a list replaces the earlier entries with none, so the old list
  // is not kept.
  auto r = read_value<std::vector<T>>(value);
  return r ? std::move(r).value() : std::vector<T>{};
}

// Walks nested objects down to their leaves and joins the keys with dots: {"hsl": {"reds": {"hue":
// 10}}} becomes the path "hsl.reds.hue" with the value 10. Arrays are leaves, so a list of curve
// points arrives whole. A preset that is itself no object has an empty path and is ignored.
void apply_json_tree(gpu::FrontendAdjustments& a, const std::string& prefix, const json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      apply_json_tree(a, prefix.empty() ? it.key() : prefix + "." + it.key(), it.value());
    return;
  }
  if (!prefix.empty()) apply_history_value(a, prefix, value);
}

// Before the preset's values go in, this drops groups left by earlier rows when the preset sets
// related single values but not the group. With an earlier wb, {"temperature": 12} clears wb and
// leaves tone alone.
void apply_preset(gpu::FrontendAdjustments& a, const json& preset) {
  if (!has(preset, "wb") && (has(preset, "temperature") || has(preset, "tint"))) a.wb.reset();
  // A lumaCurve of null brings no curve, so it does not clear the tone curves; a curves key counts
  // even when it holds null.
  if (!has(preset, "toneCurves") &&
      (has(preset, "curves") || (has(preset, "lumaCurve") && !preset["lumaCurve"].is_null())))
    a.tone_curves.reset();
  if (!has(preset, "tone") && (has(preset, "exposure") || has(preset, "brightness") ||
                               has(preset, "contrast") || has(preset, "saturation")))
    a.tone.reset();
  apply_json_tree(a, "", preset);
}

}  // namespace

// Sends one value to its place by path: levels first, then null, the whole groups, the dotted
// families and last the plain sliders. The order matters because a branch that recognises its path
// returns even when the value is unusable, so nothing falls through to the slider table by
// accident.
void apply_history_value(gpu::FrontendAdjustments& a, std::string_view path, const json& value) {
  if (apply_levels_path(a.levels, path, value)) return;
  // Null removes a whole group; for a slider it has no effect, and the earlier value stays.
  if (value.is_null()) {
    if (path == "wb") a.wb.reset();
    if (path == "tone") a.tone.reset();
    if (path == "toneCurves") a.tone_curves.reset();
    if (path == "curves") a.curves.reset();
    if (path == "hsl") a.hsl.reset();
    if (path == "colorGrading") a.color_grading.reset();
    return;
  }
  if (path == "wb") return void(a.wb = value);
  if (path == "tone") return void(a.tone = value);
  if (path == "toneCurves") return void(a.tone_curves = value);
  if (path == "masks") return void(a.masks = list_or_empty<gpu::LocalMask>(value));
  if (path == "healing") return void(a.healing = list_or_empty<gpu::HealSpot>(value));
  if (path.substr(0, 7) == "curves.") {
    // The value is checked in full before the curves block is created, so an unreadable one
    // neither replaces points nor leaves an empty block behind.
    if (!value.is_array()) return;
    auto points = read_value<std::vector<gpu::CurvePoint>>(value);
    if (!points) return;
    if (!a.curves) a.curves.emplace();
    const std::string_view ch = path.substr(7);
    if (ch == "luma") a.curves->luma = std::move(*points);
    if (ch == "red") a.curves->red = std::move(*points);
    if (ch == "green") a.curves->green = std::move(*points);
    if (ch == "blue") a.curves->blue = std::move(*points);
    return;
  }
  if (path.substr(0, 4) == "hsl.") {
    const std::string_view rest = path.substr(4);
    const auto dot = rest.find('.');
    // "hsl.reds" names no property and stops here, before an HSL block is created for it.
    if (dot == std::string_view::npos || !value.is_number()) return;
    if (!a.hsl) a.hsl.emplace();
    // The property ends at the next dot, if there is one: "hsl.reds.luminance.extra" gives
    // "luminance".
    const std::string_view property =
        rest.substr(dot + 1).substr(0, rest.substr(dot + 1).find('.'));
    if (float* f = hsl_field(*a.hsl, rest.substr(0, dot), property))
      *f = float(value.get<double>());
    return;
  }
  // The prefix is 13 characters long; the size test turns away a path that ends at its dot.
  if (path.substr(0, 13) == "colorGrading." && path.size() > 13) {
    if (!value.is_number()) return;
    if (!a.color_grading) a.color_grading.emplace();
    set_color_grading_field(*a.color_grading, path.substr(13), value.get<double>());
    return;
  }
  // No dotted path belongs to the slider table, so the remaining ones end here. A plain key goes
  // on if its value is a number, which passes over a contrast of "high".
  if (path.find('.') != std::string_view::npos) return;
  if (value.is_number()) apply_scalar_field(a, path, value.get<double>());
}

// Starts from the defaults and lets the rows overwrite them in sequence order. The type list is
// also the filter: orientation90 is not in it, so those rows are never fetched.
ThumbnailTransforms load_thumbnail_transforms(sql::Db& conn, const std::string& photo_id) {
  ZV_INFO(kProgressiveLog, "[Load Transforms] photo_id={}", photo_id);
  ThumbnailTransforms t;
  const std::size_t n = for_each_row(
      conn, photo_id, "'rotation', 'flip', 'crop', 'straighten', 'orientation', 'reset'",
      [&](const Row& row) {
        ZV_INFO(kProgressiveLog, "[Load Transforms] Found edit: type={}, path={}", row.edit_type,
                row.path.value_or("None"));
        apply_transform_row(t, row);
      });
  ZV_INFO(kProgressiveLog,
          "[Load Transforms] Total transforms found: {}, Final: rotation={}, flip_h={}, "
          "flip_v={}, crop={}",
          n, t.rotation, t.flip_h, t.flip_v, t.crop.has_value());
  return t;
}

gpu::FrontendAdjustments load_thumbnail_adjustments(sql::Db& conn, const std::string& photo_id) {
  gpu::FrontendAdjustments a;
  for_each_row(conn, photo_id, "'adjustment', 'preset', 'reset'", [&](const Row& row) {
    if (row.edit_type == "reset") {
      // Any reset clears all adjustments here whatever its value holds, whereas the transforms
      // react only to a reset that carries transforms.
      a = gpu::FrontendAdjustments{};
    } else if (row.edit_type == "preset") {
      if (auto j = parse(row.value)) apply_preset(a, *j);
    } else if (row.path) {
      if (auto j = parse(row.value)) apply_history_value(a, *row.path, *j);
    }
  });
  // Only where grain is drawn, so that the other thumbnails keep their cache keys.
  if (a.grain_amount > 0) a.grain_size = gpu::legacy_grain_size(a.grain_size);
  return a;
}

// Converts a straighten crop from the stored dimensions to those of the file at proxy_path. Crops
// of other types are taken to be in file coordinates already and come back as they are. The
// transforms are passed by value, so the caller's copy keeps its coordinates; applying the
// function to its own result would scale twice.
ThumbnailTransforms scale_straighten_crop(ThumbnailTransforms t,
                                          const std::filesystem::path& proxy_path,
                                          std::uint32_t stored_width, std::uint32_t stored_height) {
  // Also keeps the divisions below from dividing by zero.
  if (stored_width == 0 || stored_height == 0) return t;
  if (t.crop_edit_type != "straighten") {
    if (t.crop)
      ZV_DEBUG(kProgressiveLog,
               "[Thumbnail Scale] crop_edit_type={} → coords déjà en espace fichier, pas de scale",
               t.crop_edit_type.value_or("None"));
    return t;
  }
  if (!t.crop) return t;
  // The file is opened only once a straighten crop is known to exist. If its size cannot be read,
  // the crop is returned unscaled with a warning.
  auto dims = imaging::read_image_dimensions(proxy_path);
  if (!dims) {
    ZV_WARN(kProgressiveLog,
            "[Thumbnail Scale] Impossible de lire dimensions du fichier {}: {} - crop non scalé",
            proxy_path.string(), dims.error());
    return t;
  }
  const auto [fw, fh] = *dims;
  if (fw == stored_width && fh == stored_height) {
    ZV_DEBUG(kProgressiveLog, "[Thumbnail Scale] Dimensions DB = fichier, pas de scale nécessaire");
    return t;
  }
  // Each axis has its own factor. With 400x300 stored and a 200x150 file both are 0.5, so x 10
  // becomes 5 and a width of 300 becomes 150; the rotation angle is not touched.
  const float sx = float(fw) / float(stored_width), sy = float(fh) / float(stored_height);
  // Kept for the log line, as the crop is changed in place.
  const CropData before = *t.crop;
  t.crop->x *= sx;
  t.crop->width *= sx;
  t.crop->y *= sy;
  t.crop->height *= sy;
  ZV_INFO(kProgressiveLog,
          "[Thumbnail Scale] Crop straighten scalé {}x{} → {}x{} (sx={}, sy={}): ({}, {}, {}x{}) "
          "→ ({}, {}, {}x{})",
          stored_width, stored_height, fw, fh, sx, sy, before.x, before.y, before.width,
          before.height, t.crop->x, t.crop->y, t.crop->width, t.crop->height);
  return t;
}

}  // namespace zv::progressive_thumbnails
