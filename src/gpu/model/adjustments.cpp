/*
 * Reads and writes FrontendAdjustments as JSON. One constexpr table pairs members with keys, and
 * both directions walk it, so a key cannot be spelled one way for reading and another for writing.
 */
#include "zelvio/gpu/model/adjustments.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

using A = FrontendAdjustments;
// Row order is part of the format and has to follow the declaration order: healing is position 0,
// masks 4, brightness 5. Swapping two float rows still compiles, but changes the written bytes.
constexpr FieldSpec<A> kFields[] = {
    field<&A::healing>("healing"),
    field<&A::wb>("wb"),
    field<&A::tone>("tone"),
    field<&A::tone_curves>("toneCurves"),
    field<&A::masks>("masks"),
    field<&A::brightness>("brightness"),
    field<&A::contrast>("contrast"),
    field<&A::exposure>("exposure"),
    field<&A::saturation>("saturation"),
    field<&A::vibrance>("vibrance"),
    field<&A::temperature>("temperature"),
    field<&A::tint>("tint"),
    field<&A::highlights>("highlights"),
    field<&A::shadows>("shadows"),
    field<&A::whites>("whites"),
    field<&A::blacks>("blacks"),
    field<&A::sharpness>("sharpness"),
    field<&A::clarity>("clarity"),
    field<&A::dehaze>("dehaze"),
    field<&A::structure>("structure"),
    field<&A::denoise>("denoise"),
    field<&A::luma_noise_reduction>("lumaNoiseReduction"),
    field<&A::color_noise_reduction>("colorNoiseReduction"),
    field<&A::chromatic_aberration_red_cyan>("chromaticAberrationRedCyan"),
    field<&A::chromatic_aberration_blue_yellow>("chromaticAberrationBlueYellow"),
    field<&A::vignette_intensity>("vignetteIntensity"),
    field<&A::vignette_midpoint>("vignetteMidpoint"),
    field<&A::vignette_feather>("vignetteFeather"),
    field<&A::vignette_roundness>("vignetteRoundness"),
    field<&A::grain_amount>("grainAmount"),
    field<&A::grain_size>("grainSize"),
    field<&A::grain_roughness>("grainRoughness"),
    field<&A::hsl>("hsl"),
    field<&A::curves>("curves"),
    field<&A::levels>("levels"),
    field<&A::color_grading>("colorGrading"),
};
// Counts table rows, not struct members, so a new member needs its own row here as well as a new
// number.
static_assert(std::size(kFields) == 36);

}  // namespace

Result<A> A::from_json(const json& j) {
  return read_record(j, "struct FrontendAdjustments", kFields);
}
void A::write_json(std::string& out) const { write_record(out, *this, kFields); }

// This text serves as a cache key, so renaming or moving a key gives the same edit a different
// key.
std::string write_frontend_adjustments(const FrontendAdjustments& a) { return record_text(a); }

}  // namespace zv::gpu
