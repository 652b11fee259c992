// Reading of the export job's input records, and the written forms of the geometry and
// anonymisation records that travel inside a queue item.
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/export/records/input_reader.h"
#include "zelvio/export/records/records.h"

namespace zv::export_records {

// All four keys are required, so the zeros a NormRect starts with never survive a successful read:
// {"x":0.1,"y":0.2,"w":0.3} fails on the missing h instead of giving a rectangle of no height.
Result<NormRect> NormRect::from_json(const json& j) {
  // The order of this table is part of the input format, because a positional array is matched by
  // index: [0.1, 0.2, 0.3, 0.4] gives x 0.1, y 0.2, w 0.3, h 0.4. Swapping two entries would still
  // read without error but move the rectangle. The same holds for the tables below.
  static const FieldSpec<NormRect> fields[] = {
      field<&NormRect::x>("x", true), field<&NormRect::y>("y", true),
      field<&NormRect::w>("w", true), field<&NormRect::h>("h", true)};
  return read_input(j, "struct NormRect", fields);
}

// Uses the keys from_json reads, so a finite rectangle can be read back. A coordinate that is not
// finite is written as null, which from_json does not accept.
ordered_json NormRect::to_json() const {
  ordered_json j;
  j["x"] = f32_json(x);
  j["y"] = f32_json(y);
  j["w"] = f32_json(w);
  j["h"] = f32_json(h);
  return j;
}

static ordered_json rects_json(const std::vector<NormRect>& v) {
  // Starts as an explicit array because a default-constructed JSON value is null: without it an
  // empty list would be written as null instead of [].
  ordered_json a = ordered_json::array();
  for (const auto& r : v) a.push_back(r.to_json());
  return a;
}

ordered_json ExportAnonymize::to_json() const {
  ordered_json j;
  // Null and [] mean different things here: null leaves the eyes to be detected at export time,
  // while [] is a list already settled with no rectangle in it. Merging the two would change what
  // gets anonymised.
  j["regions"] = regions ? rects_json(*regions) : ordered_json(nullptr);
  j["manualRegions"] = rects_json(manual_regions);
  j["strength"] = f32_json(strength);
  return j;
}

ordered_json ExportCropRect::to_json() const {
  ordered_json j;
  j["x"] = f32_json(x);
  j["y"] = f32_json(y);
  j["width"] = f32_json(width);
  j["height"] = f32_json(height);
  // Already a double, so it is stored directly; f32_json takes a float and would round the angle
  // to 32 bits.
  j["rotationAngle"] = rotation_angle;
  j["padOutside"] = pad_outside;
  return j;
}

ordered_json ExportTransforms::to_json() const {
  // Keys come out in the order they are assigned, so moving a line below changes the written text.
  // An absent crop or colour source still gets its key.
  ordered_json j;
  j["rotation"] = rotation;
  j["flipH"] = flip_h;
  j["flipV"] = flip_v;
  j["crop"] = crop ? crop->to_json() : ordered_json(nullptr);
  j["orientationQuarterTurns"] = orientation_quarter_turns;
  j["sourceIsRaw"] = source_is_raw;
  j["exifOrientation"] = exif_orientation;
  j["colorSource"] = color_source ? ordered_json(*color_source) : ordered_json(nullptr);
  return j;
}

// No key is required: {} gives the defaults of the struct, a box from 0.03 to 0.97 of the width (x
// 0.03 plus w 0.94).
Result<PatientTextStyle> PatientTextStyle::from_json(const json& j) {
  using R = PatientTextStyle;
  static const FieldSpec<R> fields[] = {field<&R::x>("x"),
                                        field<&R::y>("y"),
                                        field<&R::w>("w"),
                                        field<&R::h>("h"),
                                        field<&R::font_size>("fontSize"),
                                        field<&R::color>("color"),
                                        field<&R::font_family>("fontFamily"),
                                        field<&R::align>("align"),
                                        field<&R::band>("band"),
                                        field<&R::background>("background")};
  return read_input(j, "struct PatientTextStyle", fields);
}

Result<CaptionStyle> CaptionStyle::from_json(const json& j) {
  using R = CaptionStyle;
  static const FieldSpec<R> fields[] = {field<&R::font_size>("fontSize"), field<&R::color>("color"),
                                        field<&R::font_family>("fontFamily"),
                                        field<&R::background>("background")};
  return read_input(j, "struct CaptionStyle", fields);
}

// Only photoId is required, and blank texts are accepted at this stage; collect_photo_texts drops
// them later.
Result<PhotoTextInput> PhotoTextInput::from_json(const json& j) {
  using R = PhotoTextInput;
  static const FieldSpec<R> fields[] = {field<&R::photo_id>("photoId", true),
                                        field<&R::patient_name>("patientName"),
                                        field<&R::caption>("caption")};
  return read_input(j, "struct PhotoTextInput", fields);
}

// The two styles are given once and serve every photo in the list. A text whose style is missing
// here is read normally but never reaches the result of collect_photo_texts.
Result<ImageTextsInput> ImageTextsInput::from_json(const json& j) {
  using R = ImageTextsInput;
  static const FieldSpec<R> fields[] = {field<&R::patient>("patient"),
                                        field<&R::caption>("caption"), field<&R::photos>("photos")};
  return read_input(j, "struct ImageTextsInput", fields);
}

// The two fractions refer to different sides: [0.5, 0.25] on an image of 4000 by 3000 is the pixel
// 2000, 750.
Result<DrawPoint> DrawPoint::from_json(const json& j) {
  static const FieldSpec<DrawPoint> fields[] = {field<&DrawPoint::x>("x", true),
                                                field<&DrawPoint::y>("y", true)};
  return read_input(j, "struct DrawPoint", fields);
}

Result<DrawShape> DrawShape::from_json(const json& j) {
  using R = DrawShape;
  // radius and width are both floats and sit next to each other, so exchanging them would go
  // unnoticed for positional input. kind is read as free text, so an unknown one is no error in
  // this table.
  static const FieldSpec<R> fields[] = {
      field<&R::kind>("kind", true), field<&R::points>("points"),     field<&R::center>("center"),
      field<&R::radius>("radius"),   field<&R::width>("width", true), field<&R::color>("color"),
      field<&R::erase>("erase")};
  return read_input(j, "struct DrawShape", fields);
}

Result<PhotoDrawingsInput> PhotoDrawingsInput::from_json(const json& j) {
  using R = PhotoDrawingsInput;
  // shapes is required, unlike the photos of ImageTextsInput: an entry with nothing to draw must
  // say so with [].
  static const FieldSpec<R> fields[] = {field<&R::photo_id>("photoId", true),
                                        field<&R::shapes>("shapes", true)};
  return read_input(j, "struct PhotoDrawingsInput", fields);
}

// Without noUpscale the value stays true, the opposite of the default in ExportRecipe. format and
// scaleMode remain text here, so an unknown name does not fail the read.
Result<ExportFileSettings> ExportFileSettings::from_json(const json& j) {
  using R = ExportFileSettings;
  static const FieldSpec<R> fields[] = {field<&R::name>("name"),
                                        field<&R::format>("format"),
                                        field<&R::quality>("quality"),
                                        field<&R::scale_mode>("scaleMode"),
                                        field<&R::scale_value>("scaleValue"),
                                        field<&R::scale_height>("scaleHeight"),
                                        field<&R::sharpen_amount>("sharpenAmount"),
                                        field<&R::no_upscale>("noUpscale")};
  return read_input(j, "struct ExportFileSettings", fields);
}

Result<WatermarkOverride> WatermarkOverride::from_json(const json& j) {
  using R = WatermarkOverride;
  // enabled has to be stated. The numeric settings are optional so that a given 0, such as opacity
  // 0, stays distinct from a key left out.
  static const FieldSpec<R> fields[] = {field<&R::enabled>("enabled", true),
                                        field<&R::type>("type"),
                                        field<&R::text>("text"),
                                        field<&R::font_size>("fontSize"),
                                        field<&R::image_path>("imagePath"),
                                        field<&R::position>("position"),
                                        field<&R::opacity>("opacity"),
                                        field<&R::scale>("scale"),
                                        field<&R::x>("x"),
                                        field<&R::y>("y")};
  return read_input(j, "struct WatermarkOverride", fields);
}

Result<SendToDevice> SendToDevice::from_json(const json& j) {
  // Both ids are required because the worker's hand_off passes them together to the outbox as soon
  // as this record is present.
  static const FieldSpec<SendToDevice> fields[] = {
      field<&SendToDevice::device_id>("deviceId", true),
      field<&SendToDevice::batch_id>("batchId", true)};
  return read_input(j, "struct SendToDevice", fields);
}

Result<PhotoAnonymizeInput> PhotoAnonymizeInput::from_json(const json& j) {
  using R = PhotoAnonymizeInput;
  // A missing eyeRegions stays absent and so differs from [], whereas a missing manualRegions
  // simply becomes an empty list. An entry with only a photoId leaves anonymize false.
  static const FieldSpec<R> fields[] = {
      field<&R::photo_id>("photoId", true), field<&R::anonymize>("anonymize"),
      field<&R::eye_regions>("eyeRegions"), field<&R::manual_regions>("manualRegions")};
  return read_input(j, "struct PhotoAnonymizeInput", fields);
}

Result<ExportStartInput> ExportStartInput::from_json(const json& j) {
  using R = ExportStartInput;
  // Just photoIds and outputFolder are required, so a request with neither recipeIds nor settings
  // passes this read. Append new fields at the end: inserting one earlier shifts the meaning of
  // positional input.
  static const FieldSpec<R> fields[] = {
      field<&R::photo_ids>("photoIds", true),   field<&R::recipe_ids>("recipeIds"),
      field<&R::settings>("settings"),          field<&R::output_folder>("outputFolder", true),
      field<&R::watermark>("watermark"),        field<&R::naming_template>("namingTemplate"),
      field<&R::numbering>("numbering"),        field<&R::existing_files>("existingFiles"),
      field<&R::anonymize>("anonymize"),        field<&R::anonymize_strength>("anonymizeStrength"),
      field<&R::image_texts>("imageTexts"),     field<&R::drawings>("drawings"),
      field<&R::send_to_device>("sendToDevice")};
  return read_input(j, "struct ExportStartInput", fields);
}

std::optional<PhotoTexts> collect_photo_texts(const ImageTextsInput& texts,
                                              const std::string& photo_id) {
  // Points into texts.photos, which is neither copied nor changed during the call.
  const PhotoTextInput* entry = nullptr;
  // The first entry for the photo wins; a later duplicate is ignored, even when the first has only
  // blank texts.
  for (const auto& p : texts.photos)
    if (p.photo_id == photo_id) {
      entry = &p;
      break;
    }
  if (!entry) return std::nullopt;
  // Missing and blank texts both become none, so the tests below need only one check. The trimmed
  // text is returned as a string of its own.
  auto trimmed = [](const std::optional<std::string>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    auto v = catalog::trim_unicode(*t);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  PhotoTexts out;
  // A text needs its style to be kept. With both styles present, a patient_name of spaces and a
  // caption " before " give no patient text and the caption "before". The style is copied, so the
  // result does not depend on the input afterwards.
  if (auto t = trimmed(entry->patient_name); t && texts.patient)
    out.patient = PatientText{*t, *texts.patient};
  if (auto t = trimmed(entry->caption); t && texts.caption)
    out.caption = CaptionText{*t, *texts.caption};
  // Returns none rather than an empty PhotoTexts, so a result that is present holds at least one
  // text to draw.
  if (!out.patient && !out.caption) return std::nullopt;
  return out;
}

}  // namespace zv::export_records
