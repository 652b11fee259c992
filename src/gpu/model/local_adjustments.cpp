/*
 * Maps a mask's adjustment records to JSON and back, with one field table per record serving both
 * directions. The outer record's curves and hsl rows lead through read_value and write_value to
 * the from_json and write_json of the nested records.
 */
#include "zelvio/gpu/model/local_adjustments.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

// There is no composite rgb row: an "rgb" key is skipped as unknown, and in a positional array
// element 0 is luma.
constexpr FieldSpec<LocalCurves> kCurvesFields[] = {
    field<&LocalCurves::luma>("luma"),
    field<&LocalCurves::red>("red"),
    field<&LocalCurves::green>("green"),
    field<&LocalCurves::blue>("blue"),
};

constexpr FieldSpec<HslValue> kValueFields[] = {
    field<&HslValue::hue>("hue"),
    field<&HslValue::saturation>("saturation"),
    field<&HslValue::luminance>("luminance"),
};

using H = LocalHsl;
constexpr FieldSpec<H> kHslFields[] = {
    field<&H::reds>("reds"),       field<&H::oranges>("oranges"),   field<&H::yellows>("yellows"),
    field<&H::greens>("greens"),   field<&H::aquas>("aquas"),       field<&H::blues>("blues"),
    field<&H::purples>("purples"), field<&H::magentas>("magentas"),
};

using A = LocalAdjustments;
// No row is required, so {} reads as a record of defaults. The sliders here are also listed in
// local_mask_has_effect; one added here alone could be set and still leave its mask dropped as
// having no effect.
constexpr FieldSpec<A> kFields[] = {
    field<&A::exposure>("exposure"),
    field<&A::brightness>("brightness"),
    field<&A::contrast>("contrast"),
    field<&A::highlights>("highlights"),
    field<&A::shadows>("shadows"),
    field<&A::blacks>("blacks"),
    field<&A::saturation>("saturation"),
    field<&A::temperature>("temperature"),
    field<&A::tint>("tint"),
    field<&A::sharpness>("sharpness"),
    field<&A::clarity>("clarity"),
    field<&A::dehaze>("dehaze"),
    field<&A::structure>("structure"),
    field<&A::luma_noise_reduction>("lumaNoiseReduction"),
    field<&A::color_noise_reduction>("colorNoiseReduction"),
    field<&A::curves>("curves"),
    field<&A::hsl>("hsl"),
};

}  // namespace

Result<LocalCurves> LocalCurves::from_json(const json& j) {
  return read_record(j, "struct LocalCurves", kCurvesFields);
}
void LocalCurves::write_json(std::string& out) const { write_record(out, *this, kCurvesFields); }

Result<HslValue> HslValue::from_json(const json& j) {
  return read_record(j, "struct HslValue", kValueFields);
}
void HslValue::write_json(std::string& out) const { write_record(out, *this, kValueFields); }

Result<H> H::from_json(const json& j) { return read_record(j, "struct LocalHsl", kHslFields); }
void H::write_json(std::string& out) const { write_record(out, *this, kHslFields); }

Result<A> A::from_json(const json& j) { return read_record(j, "struct LocalAdjustments", kFields); }
// Unset curves or hsl are written as null rather than left out, so the object keeps its 17 keys.
void A::write_json(std::string& out) const { write_record(out, *this, kFields); }

}  // namespace zv::gpu
