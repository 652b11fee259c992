/*
 * Serialises the export form of the edit parameters. Its tables are built with write_field and
 * feed only write_record; no from_json is defined beside them. The record can be produced as text
 * or as an ordered JSON tree.
 */
#include "zelvio/gpu/model/export_adjustments.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

// Four curves only: there is no combined rgb curve as in FrontendCurves.
constexpr FieldSpec<ExportCurves> kCurvesFields[] = {
    write_field<&ExportCurves::luma>("luma"),
    write_field<&ExportCurves::red>("red"),
    write_field<&ExportCurves::green>("green"),
    write_field<&ExportCurves::blue>("blue"),
};

using E = ExportAdjustments;
// Order and names differ from FrontendAdjustments, so the tables can't be exchanged. Here levels
// is at index 5, right after masks, exposure precedes brightness, and the keys are whitePoint and
// blackPoint rather than whites and blacks.
constexpr FieldSpec<E> kFields[] = {
    write_field<&E::healing>("healing"),
    write_field<&E::wb>("wb"),
    write_field<&E::tone>("tone"),
    write_field<&E::tone_curves>("toneCurves"),
    write_field<&E::masks>("masks"),
    write_field<&E::levels>("levels"),
    write_field<&E::exposure>("exposure"),
    write_field<&E::brightness>("brightness"),
    write_field<&E::contrast>("contrast"),
    write_field<&E::highlights>("highlights"),
    write_field<&E::shadows>("shadows"),
    write_field<&E::white_point>("whitePoint"),
    write_field<&E::black_point>("blackPoint"),
    write_field<&E::temperature>("temperature"),
    write_field<&E::tint>("tint"),
    write_field<&E::vibrance>("vibrance"),
    write_field<&E::saturation>("saturation"),
    write_field<&E::sharpness>("sharpness"),
    write_field<&E::clarity>("clarity"),
    write_field<&E::dehaze>("dehaze"),
    write_field<&E::structure>("structure"),
    write_field<&E::luma_noise_reduction>("lumaNoiseReduction"),
    write_field<&E::color_noise_reduction>("colorNoiseReduction"),
    write_field<&E::vignette_amount>("vignetteAmount"),
    write_field<&E::vignette_size>("vignetteSize"),
    write_field<&E::vignette_roundness>("vignetteRoundness"),
    write_field<&E::vignette_feather>("vignetteFeather"),
    write_field<&E::grain_amount>("grainAmount"),
    write_field<&E::grain_size>("grainSize"),
    write_field<&E::grain_roughness>("grainRoughness"),
    write_field<&E::hsl>("hsl"),
    write_field<&E::curves>("curves"),
    write_field<&E::color_grading>("colorGrading"),
    write_field<&E::color_calibration>("colorCalibration"),
};
// Stops the build when a row is added or lost without this number being changed too.
static_assert(std::size(kFields) == 34);

}  // namespace

void ExportCurves::write_json(std::string& out) const { write_record(out, *this, kCurvesFields); }
void E::write_json(std::string& out) const { write_record(out, *this, kFields); }
// Goes through the record helper instead of listing keys again, which leaves kFields as the one
// place to edit.
ordered_json E::to_json() const { return record_to_json(*this); }

}  // namespace zv::gpu
