/*
 * Moves export recipes between a database row, the in-memory struct and JSON. Reading a row turns
 * stored words into enums, with a fallback for unknown ones, and keeps the first column error in
 * one Status that is checked near the end. Writing goes back through the to_text functions and the
 * time and float formatters. Input from a caller takes a separate path, a table of fields and JSON
 * keys handed to read_input.
 */
#include <fmt/format.h>

#include <cmath>

#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/records/input_reader.h"
#include "zelvio/export/records/records.h"

namespace zv::export_records {
namespace {

// Indexed by the enum's integer value, so the order here must match the order of ScaleMode; index
// 0 is the fallback word.
constexpr const char* kScaleModes[] = {"none", "fixed_width", "fixed_height", "long_edge",
                                       "fit_box"};
// Same rule for WatermarkPosition: entry i is the text of enumerator value i, row by row from the
// top left.
constexpr const char* kPositions[] = {"top_left",    "top_center",    "top_right",
                                      "middle_left", "center",        "middle_right",
                                      "bottom_left", "bottom_center", "bottom_right"};

// Reads one nullable column and remembers failure in st. NULL gives an empty optional and leaves
// st good; a failed read stores its error and also gives an empty optional. Once st has failed,
// later calls return at once, so the first error is the one kept.
template <class T>
std::optional<T> opt_col(const sql::Row& row, int i, Status& st) {
  if (!st) return std::nullopt;
  auto r = row.get<std::optional<T>>(i);
  if (!r) {
    st = std::move(r).take_error();
    return std::nullopt;
  }
  return std::move(r).value();
}

}  // namespace

const char* to_text(ExportFormat v) { return v == ExportFormat::original ? "original" : "jpeg"; }
const char* to_text(ScaleMode v) { return kScaleModes[int(v)]; }
const char* to_text(WatermarkType v) {
  return v == WatermarkType::text ? "text" : v == WatermarkType::image ? "image" : "none";
}
const char* to_text(WatermarkPosition v) { return kPositions[int(v)]; }

ExportFormat parse_export_format(std::string_view text) {
  return text == "original" ? ExportFormat::original : ExportFormat::jpeg;
}

// The match is exact and case-sensitive: "fit_box" gives fit_box, "FIT_BOX" gives none. The loop
// can skip index 0 because "none" is also the fallback.
ScaleMode parse_scale_mode(std::string_view text) {
  for (int i = 1; i < 5; ++i)
    if (text == kScaleModes[i]) return ScaleMode(i);
  return ScaleMode::none;
}

WatermarkType parse_watermark_type(std::string_view text) {
  if (text == "text") return WatermarkType::text;
  if (text == "image") return WatermarkType::image;
  return WatermarkType::none;
}

WatermarkPosition parse_watermark_position(std::string_view text) {
  for (int i = 0; i < 9; ++i)
    if (text == kPositions[i]) return WatermarkPosition(i);
  return WatermarkPosition::bottom_right;
}

std::string format_export_time(SysTime t) { return format_rfc3339(t, SecondsFormat::AutoSi, true); }

// Tries RFC 3339 first, then SQLite's datetime form. Absent or unreadable text becomes the current
// time, so reading the same such row twice gives two different times.
SysTime parse_recipe_timestamp(const std::optional<std::string>& text) {
  if (!text) return wall_now();
  if (auto t = parse_rfc3339(*text)) return *t;
  if (auto t = parse_sqlite_datetime(*text)) return *t;
  return wall_now();
}

// Goes through the shortest text that identifies the float, so 0.1f is written as 0.1 and not as
// the widened 0.10000000149011612. Infinity and NaN have no JSON number and become null.
ordered_json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  return std::stod(fmt::format("{}", v));
}

// Columns are read by position, so the numbers below must follow the column order of the SELECT. A
// failure in id or name returns at once.
Result<ExportRecipe> export_recipe_from_row(const sql::Row& row) {
  ExportRecipe r;
  ZV_TRY(r.id, row.get<std::string>(0));
  ZV_TRY(r.name, row.get<std::string>(1));
  Status st;
  r.description = opt_col<std::string>(row, 2, st);
  // The format is read as a plain string, so NULL is an error here, unlike in the optional
  // columns. The guard keeps an earlier description error from being replaced by a format error.
  if (st) {
    auto f = row.get<std::string>(3);
    if (!f) return std::move(f).take_error();
    r.format = parse_export_format(*f);
  }
  r.quality = opt_col<std::int32_t>(row, 4, st);
  r.scale_mode = parse_scale_mode(opt_col<std::string>(row, 5, st).value_or(""));
  r.scale_value = opt_col<std::int32_t>(row, 6, st);
  r.sharpen_amount = opt_col<std::int32_t>(row, 7, st).value_or(0);
  r.watermark_type = parse_watermark_type(opt_col<std::string>(row, 8, st).value_or(""));
  r.watermark_text = opt_col<std::string>(row, 9, st);
  r.watermark_font_size = opt_col<std::int32_t>(row, 10, st).value_or(24);
  r.watermark_position = parse_watermark_position(opt_col<std::string>(row, 11, st).value_or(""));
  r.watermark_opacity = opt_col<std::int32_t>(row, 12, st).value_or(50);
  r.watermark_image_path = opt_col<std::string>(row, 13, st);
  r.watermark_scale = opt_col<std::int32_t>(row, 14, st).value_or(100);
  // Only 1 counts as true: a stored 2 reads as false. NULL takes the value_or default first, so it
  // means true here and false for strip_gps.
  r.include_metadata = opt_col<std::int32_t>(row, 15, st).value_or(1) == 1;
  r.strip_gps = opt_col<std::int32_t>(row, 16, st).value_or(0) == 1;
  r.naming_template = opt_col<std::string>(row, 17, st).value_or("{{original_name}}");
  r.is_builtin = opt_col<std::int32_t>(row, 18, st).value_or(0) == 1;
  r.is_enabled = opt_col<std::int32_t>(row, 19, st).value_or(1) == 1;
  r.sort_order = opt_col<std::int32_t>(row, 20, st).value_or(0);
  auto created = opt_col<std::string>(row, 21, st);
  auto updated = opt_col<std::string>(row, 22, st);
  // The one check for all the opt_col calls above; until here a failed read has only left defaults
  // in r, which are now dropped.
  if (!st) return std::move(st).take_error();
  r.created_at = parse_recipe_timestamp(created);
  r.updated_at = parse_recipe_timestamp(updated);
  return r;
}

ordered_json ExportRecipe::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["description"] = opt_json<json>(description);
  j["format"] = to_text(format);
  j["quality"] = opt_json<json>(quality);
  j["scaleMode"] = to_text(scale_mode);
  j["scaleValue"] = opt_json<json>(scale_value);
  j["sharpenAmount"] = sharpen_amount;
  j["watermarkType"] = to_text(watermark_type);
  j["watermarkText"] = opt_json<json>(watermark_text);
  j["watermarkFontSize"] = watermark_font_size;
  j["watermarkPosition"] = to_text(watermark_position);
  j["watermarkOpacity"] = watermark_opacity;
  j["watermarkImagePath"] = opt_json<json>(watermark_image_path);
  j["watermarkScale"] = watermark_scale;
  j["includeMetadata"] = include_metadata;
  j["stripGps"] = strip_gps;
  j["namingTemplate"] = naming_template;
  j["isBuiltin"] = is_builtin;
  j["isEnabled"] = is_enabled;
  j["sortOrder"] = sort_order;
  j["noUpscale"] = no_upscale;
  j["scaleHeight"] = opt_json<json>(scale_height);
  // The pair is written as a two-element array, and a non-finite half becomes null without
  // shortening it.
  if (watermark_place)
    j["watermarkPlace"] =
        ordered_json::array({f32_json(watermark_place->first), f32_json(watermark_place->second)});
  else
    j["watermarkPlace"] = nullptr;
  j["createdAt"] = format_export_time(created_at);
  j["updatedAt"] = format_export_time(updated_at);
  return j;
}

ExportRecipe default_export_recipe(const std::string& name) {
  ExportRecipe r;
  r.id = uuid_v4();
  r.name = name;
  r.quality = 85;
  // One clock reading for both fields, so a new recipe has equal times.
  r.created_at = r.updated_at = wall_now();
  return r;
}

Result<ExportRecipeInput> ExportRecipeInput::from_json(const json& j) {
  using R = ExportRecipeInput;
  // Only name is marked as required. The keys are the camelCase names that to_json writes.
  static const FieldSpec<R> fields[] = {
      field<&R::name>("name", true),
      field<&R::description>("description"),
      field<&R::format>("format"),
      field<&R::quality>("quality"),
      field<&R::scale_mode>("scaleMode"),
      field<&R::scale_value>("scaleValue"),
      field<&R::sharpen_amount>("sharpenAmount"),
      field<&R::watermark_type>("watermarkType"),
      field<&R::watermark_text>("watermarkText"),
      field<&R::watermark_font_size>("watermarkFontSize"),
      field<&R::watermark_position>("watermarkPosition"),
      field<&R::watermark_opacity>("watermarkOpacity"),
      field<&R::watermark_image_path>("watermarkImagePath"),
      field<&R::watermark_scale>("watermarkScale"),
      field<&R::include_metadata>("includeMetadata"),
      field<&R::strip_gps>("stripGps"),
      field<&R::naming_template>("namingTemplate"),
      field<&R::is_enabled>("isEnabled"),
      field<&R::sort_order>("sortOrder"),
  };
  return read_input(j, "struct ExportRecipeInput", fields);
}

}  // namespace zv::export_records
