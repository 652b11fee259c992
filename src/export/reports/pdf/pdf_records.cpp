/*
 * Reads the JSON sent for reports and presentations into typed records. Every from_json holds a
 * static table of its fields and passes it with the struct's name to read_whole, which turns away
 * short arrays and leaves the rest to gpu::read_record. A table's order is the order of the array
 * form and must follow the struct's declaration. The `true` flag marks the required fields; those
 * without it are std::optional members.
 */
#include "pdf_records.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::reports {
namespace {

using gpu::FieldSpec;
using gpu::read_field;

// These records are read whole in the array form, optional fields included.
template <class R, std::size_t N>
Result<R> read_whole(const json& j, std::string_view what, const FieldSpec<R> (&fields)[N]) {
  // N comes from the table, so a new entry raises the required length by itself. An array of 2 for
  // PdfGridPhoto fails here even though only `label` is missing, while an object may leave it out.
  if (j.is_array() && j.size() < N)
    return fail(gpu::invalid_length(
        j.size(), std::string(what) + " with " + std::to_string(N) + " elements"));
  return gpu::read_record(j, what, fields);
}

}  // namespace

Result<PdfExportParams> PdfExportParams::from_json(const json& j) {
  using R = PdfExportParams;
  static const FieldSpec<R> fields[] = {
      read_field<&R::title>("title", true),
      read_field<&R::patient_name>("patientName", true),
      read_field<&R::date>("date", true),
      read_field<&R::practitioner_name>("practitionerName"),
      read_field<&R::output_path>("outputPath", true),
  };
  return read_whole(j, "struct PdfExportParams", fields);
}

Result<PdfGridPhoto> PdfGridPhoto::from_json(const json& j) {
  using R = PdfGridPhoto;
  static const FieldSpec<R> fields[] = {
      read_field<&R::path>("path", true),
      read_field<&R::date>("date", true),
      read_field<&R::label>("label"),
  };
  return read_whole(j, "struct PdfGridPhoto", fields);
}

Result<PdfSessionSummary> PdfSessionSummary::from_json(const json& j) {
  using R = PdfSessionSummary;
  static const FieldSpec<R> fields[] = {
      read_field<&R::date>("date", true),
      read_field<&R::photo_count>("photoCount", true),
      read_field<&R::notes>("notes"),
  };
  return read_whole(j, "struct PdfSessionSummary", fields);
}

Result<PresentationPhoto> PresentationPhoto::from_json(const json& j) {
  using R = PresentationPhoto;
  static const FieldSpec<R> fields[] = {
      read_field<&R::path>("path", true),
      read_field<&R::label>("label"),
      read_field<&R::date>("date"),
      read_field<&R::position>("position"),
  };
  return read_whole(j, "struct PresentationPhoto", fields);
}

Result<PresentationConfig> PresentationConfig::from_json(const json& j) {
  using R = PresentationConfig;
  // Ten entries, so an array needs at least ten values. `title` is optional here, unlike in
  // PdfExportParams, while the three switches are required although the struct defaults them to
  // false.
  static const FieldSpec<R> fields[] = {
      read_field<&R::title>("title"),
      read_field<&R::patient_name>("patientName", true),
      read_field<&R::practitioner_name>("practitionerName"),
      read_field<&R::cabinet_name>("cabinetName"),
      read_field<&R::cabinet_logo_path>("cabinetLogoPath"),
      read_field<&R::description>("description"),
      read_field<&R::notes>("notes"),
      read_field<&R::show_dates>("showDates", true),
      read_field<&R::show_watermark>("showWatermark", true),
      read_field<&R::anonymize>("anonymize", true),
  };
  return read_whole(j, "struct PresentationConfig", fields);
}

Result<GeneratePresentationInput> GeneratePresentationInput::from_json(const json& j) {
  using R = GeneratePresentationInput;
  static const FieldSpec<R> fields[] = {
      read_field<&R::presentation_type>("presentationType", true),
      read_field<&R::photos>("photos", true),
      read_field<&R::config>("config", true),
      read_field<&R::output_path>("outputPath", true),
  };
  return read_whole(j, "struct GeneratePresentationInput", fields);
}

}  // namespace zv::reports
