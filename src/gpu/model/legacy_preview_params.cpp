/*
 * Reads the older preview settings and their curves from JSON through constant field tables, one
 * per record. A from_json call hands its table to read_record, which matches object keys or array
 * positions and lets read_member convert the value by the member's type. The entries carry a null
 * writer, so these tables must not be passed to write_record, which calls the writer unchecked.
 */
#include "zelvio/gpu/model/legacy_preview_params.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

// Both coordinates are required: {"x": 10} fails with a missing `y`, and [10] with "invalid length
// 1, expected struct LegacyCurvePoint with 2 elements".
constexpr FieldSpec<LegacyCurvePoint> kPointFields[] = {
    read_field<&LegacyCurvePoint::x>("x", true),
    read_field<&LegacyCurvePoint::y>("y", true),
};

constexpr FieldSpec<LegacyCurves> kCurvesFields[] = {
    read_field<&LegacyCurves::rgb>("rgb"),   read_field<&LegacyCurves::luma>("luma"),
    read_field<&LegacyCurves::red>("red"),   read_field<&LegacyCurves::green>("green"),
    read_field<&LegacyCurves::blue>("blue"),
};

using P = LegacyPreviewParams;
// Row order is the positional format: healing is element 0 and brightness element 6, so a row
// inserted in the middle shifts what later elements mean. An object key that matches no row is
// skipped without an error, so a key misspelt here would leave its member at the default.
constexpr FieldSpec<P> kFields[] = {
    read_field<&P::healing>("healing"),
    read_field<&P::wb>("wb"),
    read_field<&P::tone>("tone"),
    read_field<&P::tone_curves>("toneCurves"),
    read_field<&P::masks>("masks"),
    read_field<&P::image_path>("imagePath"),
    read_field<&P::brightness>("brightness"),
    read_field<&P::contrast>("contrast"),
    read_field<&P::saturation>("saturation"),
    read_field<&P::highlights>("highlights"),
    read_field<&P::shadows>("shadows"),
    read_field<&P::gamma>("gamma"),
    read_field<&P::temperature>("temperature"),
    read_field<&P::tint>("tint"),
    read_field<&P::vibrance>("vibrance"),
    read_field<&P::exposure>("exposure"),
    read_field<&P::white_point>("whitePoint"),
    read_field<&P::black_point>("blackPoint"),
    read_field<&P::vignette_amount>("vignetteAmount"),
    read_field<&P::vignette_size>("vignetteSize"),
    read_field<&P::vignette_roundness>("vignetteRoundness"),
    read_field<&P::vignette_feather>("vignetteFeather"),
    read_field<&P::grain_amount>("grainAmount"),
    read_field<&P::grain_size>("grainSize"),
    read_field<&P::grain_roughness>("grainRoughness"),
    read_field<&P::sharpness>("sharpness"),
    read_field<&P::clarity>("clarity"),
    read_field<&P::dehaze>("dehaze"),
    read_field<&P::centre>("centre"),
    read_field<&P::structure>("structure"),
    read_field<&P::texture>("texture"),
    read_field<&P::luma_noise_reduction>("lumaNoiseReduction"),
    read_field<&P::color_noise_reduction>("colorNoiseReduction"),
    read_field<&P::curves>("curves"),
    read_field<&P::levels>("levels"),
    read_field<&P::color_grading>("colorGrading"),
    read_field<&P::hsl>("hsl"),
    read_field<&P::color_calibration>("colorCalibration"),
    read_field<&P::display_width>("displayWidth"),
    read_field<&P::display_height>("displayHeight"),
    read_field<&P::compute_histogram>("computeHistogram"),
};
// Notices a dropped or added row, but not two swapped ones.
static_assert(std::size(kFields) == 41);

}  // namespace

Result<LegacyCurvePoint> LegacyCurvePoint::from_json(const json& j) {
  return read_record(j, "struct LegacyCurvePoint", kPointFields);
}

Result<LegacyCurves> LegacyCurves::from_json(const json& j) {
  return read_record(j, "struct LegacyCurves", kCurvesFields);
}

Result<P> P::from_json(const json& j) {
  return read_record(j, "struct LegacyPreviewParams", kFields);
}

}  // namespace zv::gpu
