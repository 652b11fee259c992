// The records an export job is made of: the export recipe with its enumerations, the geometry
// of a render, the anonymisation of a photo, the texts and drawings laid on it, and the input
// records of the export command. Plain values; every user holds its own copy.
//
// Input records are read from a parsed JSON value, an object (keys matched exactly, unknown
// keys skipped, the first value that does not fit fails, then the first missing required key
// in declaration order) or a positional array of the field values in declaration order. The
// messages are the JSON reader's ("missing field `photoIds`", "invalid type: null, expected a
// sequence"); the command layer puts the argument and command names in front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"

namespace zv::export_records {

// ---- recipe enumerations (text forms are exact and case-sensitive)

enum class ExportFormat { jpeg, original };
enum class ScaleMode { none, fixed_width, fixed_height, long_edge, fit_box };
enum class WatermarkType { none, text, image };
enum class WatermarkPosition {
  top_left,
  top_center,
  top_right,
  middle_left,
  center,
  middle_right,
  bottom_left,
  bottom_center,
  bottom_right
};

const char* to_text(ExportFormat v);
const char* to_text(ScaleMode v);
const char* to_text(WatermarkType v);
const char* to_text(WatermarkPosition v);

// Never fail: an unknown text gives the default (jpeg, none, none, bottom_right).
ExportFormat parse_export_format(std::string_view text);
ScaleMode parse_scale_mode(std::string_view text);
WatermarkType parse_watermark_type(std::string_view text);
WatermarkPosition parse_watermark_position(std::string_view text);

// ---- ExportRecipe

struct ExportRecipe {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  ExportFormat format = ExportFormat::jpeg;
  std::optional<std::int32_t> quality;
  ScaleMode scale_mode = ScaleMode::none;
  std::optional<std::int32_t> scale_value;
  std::int32_t sharpen_amount = 0;
  WatermarkType watermark_type = WatermarkType::none;
  std::optional<std::string> watermark_text;
  std::int32_t watermark_font_size = 24;  // thousandths of the image width
  WatermarkPosition watermark_position = WatermarkPosition::bottom_right;
  std::int32_t watermark_opacity = 50;  // percent
  std::optional<std::string> watermark_image_path;
  std::int32_t watermark_scale = 100;  // percent of 15 % of the image width
  bool include_metadata = true;
  bool strip_gps = false;
  std::string naming_template = "{{original_name}}";
  bool is_builtin = false;
  bool is_enabled = true;
  std::int32_t sort_order = 0;
  // Not stored: set by the ad-hoc recipe and by a watermark override only.
  bool no_upscale = false;
  std::optional<std::int32_t> scale_height;
  std::optional<std::pair<float, float>> watermark_place;  // x, y in [0, 1]
  SysTime created_at{};
  SysTime updated_at{};

  // All 26 keys in field order; absent values null; times RFC 3339 UTC with "Z".
  ordered_json to_json() const;
  bool operator==(const ExportRecipe&) const = default;
};

// The 23 stored columns, in the order export_recipe_from_row reads them.
inline constexpr const char* kRecipeColumns =
    "id, name, description, format, quality, scale_mode, scale_value, sharpen_amount, "
    "watermark_type, watermark_text, watermark_font_size, watermark_position, "
    "watermark_opacity, watermark_image_path, watermark_scale, include_metadata, strip_gps, "
    "naming_template, is_builtin, is_enabled, sort_order, created_at, updated_at";

// One row of "SELECT kRecipeColumns FROM export_recipes ...". Fails with the database layer's
// conversion error for a NULL id, name or format, an integer outside 32 bits, or a value of
// another storage class than its column's.
Result<ExportRecipe> export_recipe_from_row(const sql::Row& row);

// NULL, or text that is neither RFC 3339 (with "T", "t" or a space) nor "%Y-%m-%d %H:%M:%S",
// gives the current time. Never fails.
SysTime parse_recipe_timestamp(const std::optional<std::string>& text);

// RFC 3339 in UTC with "Z" and a fraction only when it is not zero.
std::string format_export_time(SysTime t);

// The default recipe: a new id, the given name and every column default. Never fails.
ExportRecipe default_export_recipe(const std::string& name);

// Input of export_recipe_create and export_recipe_update; only "name" is required.
struct ExportRecipeInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> format;
  std::optional<std::int32_t> quality;
  std::optional<std::string> scale_mode;
  std::optional<std::int32_t> scale_value;
  std::optional<std::int32_t> sharpen_amount;
  std::optional<std::string> watermark_type;
  std::optional<std::string> watermark_text;
  std::optional<std::int32_t> watermark_font_size;
  std::optional<std::string> watermark_position;
  std::optional<std::int32_t> watermark_opacity;
  std::optional<std::string> watermark_image_path;
  std::optional<std::int32_t> watermark_scale;
  std::optional<bool> include_metadata;
  std::optional<bool> strip_gps;
  std::optional<std::string> naming_template;
  std::optional<bool> is_enabled;
  std::optional<std::int32_t> sort_order;

  static Result<ExportRecipeInput> from_json(const json& j);
};

// ---- geometry of a render

struct ExportCropRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  double rotation_angle = 0;  // degrees, straightening applied before the crop
  bool pad_outside = false;

  ordered_json to_json() const;
  bool operator==(const ExportCropRect&) const = default;
};

struct ExportTransforms {
  double rotation = 0;  // degrees
  bool flip_h = false;
  bool flip_v = false;
  std::optional<ExportCropRect> crop;  // pixels of the decoded source
  std::int32_t orientation_quarter_turns = 0;
  bool source_is_raw = false;
  std::int32_t exif_orientation = 0;  // 1..8 for a RAW source, 0 for the proxy
  std::optional<std::string> color_source;

  // Keys rotation, flipH, flipV, crop, orientationQuarterTurns, sourceIsRaw, exifOrientation,
  // colorSource; an absent crop or colour source is null.
  ordered_json to_json() const;
  bool operator==(const ExportTransforms&) const = default;
};

// ---- anonymisation

// A rectangle in fractions of the image: x and w of the width, y and h of the height. Read from
// an object whose four keys are all required numbers.
struct NormRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;

  static Result<NormRect> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const NormRect&) const = default;
};

struct ExportAnonymize {
  std::optional<std::vector<NormRect>> regions;  // none: detect the eyes at export time
  std::vector<NormRect> manual_regions;
  float strength = 0.85f;  // 0..1

  ordered_json to_json() const;
  bool operator==(const ExportAnonymize&) const = default;
};

// ---- texts and drawings

struct PatientTextStyle {
  float x = 0.03f;
  float y = 0.03f;
  float w = 0.94f;
  float h = 0.12f;
  float font_size = 0.07f;  // fraction of the shorter side
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::optional<std::string> align;  // "left" when absent
  bool band = false;
  std::string background = "#000000";

  static Result<PatientTextStyle> from_json(const json& j);
  bool operator==(const PatientTextStyle&) const = default;
};

struct CaptionStyle {
  float font_size = 0.06f;
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::string background = "#000000";

  static Result<CaptionStyle> from_json(const json& j);
  bool operator==(const CaptionStyle&) const = default;
};

struct PhotoTextInput {
  std::string photo_id;
  std::optional<std::string> patient_name;
  std::optional<std::string> caption;

  static Result<PhotoTextInput> from_json(const json& j);
  bool operator==(const PhotoTextInput&) const = default;
};

struct ImageTextsInput {
  std::optional<PatientTextStyle> patient;
  std::optional<CaptionStyle> caption;
  std::vector<PhotoTextInput> photos;

  static Result<ImageTextsInput> from_json(const json& j);
  bool operator==(const ImageTextsInput&) const = default;
};

// The texts of one exported photo, trimmed and not empty.
struct PatientText {
  std::string text;
  PatientTextStyle style;
  bool operator==(const PatientText&) const = default;
};
struct CaptionText {
  std::string text;
  CaptionStyle style;
  bool operator==(const CaptionText&) const = default;
};
struct PhotoTexts {
  std::optional<PatientText> patient;
  std::optional<CaptionText> caption;
  bool operator==(const PhotoTexts&) const = default;
};

// The entry of `photo_id` in the job's texts, trimmed; none when the photo has no entry or
// neither of its texts can be drawn (text blank or its style absent).
std::optional<PhotoTexts> collect_photo_texts(const ImageTextsInput& texts,
                                              const std::string& photo_id);

struct DrawPoint {
  float x = 0;  // fraction of the width
  float y = 0;  // fraction of the height

  static Result<DrawPoint> from_json(const json& j);
  bool operator==(const DrawPoint&) const = default;
};

struct DrawShape {
  std::string kind;  // "polyline", "polygon" or "circle"; any other draws nothing
  std::vector<DrawPoint> points;
  std::optional<DrawPoint> center;
  float radius = 0;  // fraction of the width
  float width = 0;   // stroke width, fraction of the width; required in the input
  std::string color;
  bool erase = false;

  static Result<DrawShape> from_json(const json& j);
  bool operator==(const DrawShape&) const = default;
};

struct PhotoDrawingsInput {
  std::string photo_id;
  std::vector<DrawShape> shapes;

  static Result<PhotoDrawingsInput> from_json(const json& j);
  bool operator==(const PhotoDrawingsInput&) const = default;
};

// ---- job input

struct ExportFileSettings {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::optional<std::int32_t> quality;
  std::optional<std::string> scale_mode;
  std::optional<std::int32_t> scale_value;
  std::optional<std::int32_t> scale_height;
  std::optional<std::int32_t> sharpen_amount;
  bool no_upscale = true;

  static Result<ExportFileSettings> from_json(const json& j);
  bool operator==(const ExportFileSettings&) const = default;
};

struct WatermarkOverride {
  bool enabled = false;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::int32_t> font_size;
  std::optional<std::string> image_path;
  std::optional<std::string> position;
  std::optional<std::int32_t> opacity;
  std::optional<std::int32_t> scale;
  std::optional<float> x;
  std::optional<float> y;

  static Result<WatermarkOverride> from_json(const json& j);
  bool operator==(const WatermarkOverride&) const = default;
};

struct SendToDevice {
  std::string device_id;
  std::string batch_id;

  static Result<SendToDevice> from_json(const json& j);
  bool operator==(const SendToDevice&) const = default;
};

struct PhotoAnonymizeInput {
  std::string photo_id;
  bool anonymize = false;
  std::optional<std::vector<NormRect>> eye_regions;
  std::vector<NormRect> manual_regions;

  static Result<PhotoAnonymizeInput> from_json(const json& j);
  bool operator==(const PhotoAnonymizeInput&) const = default;
};

struct ExportStartInput {
  std::vector<std::string> photo_ids;
  std::vector<std::string> recipe_ids;
  std::optional<ExportFileSettings> settings;
  std::string output_folder;
  std::optional<WatermarkOverride> watermark;
  std::optional<std::string> naming_template;
  bool numbering = false;
  std::optional<std::string> existing_files;
  std::optional<std::vector<PhotoAnonymizeInput>> anonymize;
  std::optional<float> anonymize_strength;
  std::optional<ImageTextsInput> image_texts;
  std::optional<std::vector<PhotoDrawingsInput>> drawings;
  std::optional<SendToDevice> send_to_device;

  static Result<ExportStartInput> from_json(const json& j);
  bool operator==(const ExportStartInput&) const = default;
};

// A 32-bit float as the JSON number of its shortest decimal form (0.3f gives 0.3), or null
// when it is not finite.
ordered_json f32_json(float v);

}  // namespace zv::export_records
