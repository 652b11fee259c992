/*
 * Holds the JSON form of the six colour panel records. Each record has a constexpr table of
 * members and keys, which its from_json passes to read_record together with the type name for
 * errors, and its write_json passes to write_record. The legacy HSL and grading records contain
 * LegacyHslValue members, so their JSON nests the object described by kValueFields. The short
 * aliases stand for the record types, also in the member definitions at the end.
 */
#include "zelvio/gpu/model/color_panels.h"

#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

using H = FrontendHsl;
// Eight bands with three rows each, in the order hue, saturation, luminance, make 24 rows;
// orangeHue is therefore at index 3 and magentaLuminance at 23.
constexpr FieldSpec<H> kHslFields[] = {
    field<&H::red_hue>("redHue"),
    field<&H::red_saturation>("redSaturation"),
    field<&H::red_luminance>("redLuminance"),
    field<&H::orange_hue>("orangeHue"),
    field<&H::orange_saturation>("orangeSaturation"),
    field<&H::orange_luminance>("orangeLuminance"),
    field<&H::yellow_hue>("yellowHue"),
    field<&H::yellow_saturation>("yellowSaturation"),
    field<&H::yellow_luminance>("yellowLuminance"),
    field<&H::green_hue>("greenHue"),
    field<&H::green_saturation>("greenSaturation"),
    field<&H::green_luminance>("greenLuminance"),
    field<&H::cyan_hue>("cyanHue"),
    field<&H::cyan_saturation>("cyanSaturation"),
    field<&H::cyan_luminance>("cyanLuminance"),
    field<&H::blue_hue>("blueHue"),
    field<&H::blue_saturation>("blueSaturation"),
    field<&H::blue_luminance>("blueLuminance"),
    field<&H::purple_hue>("purpleHue"),
    field<&H::purple_saturation>("purpleSaturation"),
    field<&H::purple_luminance>("purpleLuminance"),
    field<&H::magenta_hue>("magentaHue"),
    field<&H::magenta_saturation>("magentaSaturation"),
    field<&H::magenta_luminance>("magentaLuminance"),
};

using G = FrontendColorGrading;
// The tonal ranges are flattened into prefixed keys, nine rows in all, followed by balance at
// index 9 and blending at 10.
constexpr FieldSpec<G> kGradingFields[] = {
    field<&G::shadows_hue>("shadowsHue"),
    field<&G::shadows_saturation>("shadowsSaturation"),
    field<&G::shadows_luminance>("shadowsLuminance"),
    field<&G::midtones_hue>("midtonesHue"),
    field<&G::midtones_saturation>("midtonesSaturation"),
    field<&G::midtones_luminance>("midtonesLuminance"),
    field<&G::highlights_hue>("highlightsHue"),
    field<&G::highlights_saturation>("highlightsSaturation"),
    field<&G::highlights_luminance>("highlightsLuminance"),
    field<&G::balance>("balance"),
    field<&G::blending>("blending"),
};

using V = LegacyHslValue;
// Shared by the eight bands of LegacyHsl and the three ranges of LegacyColorGrading; a key changed
// here changes in both.
constexpr FieldSpec<V> kValueFields[] = {
    field<&V::hue>("hue"),
    field<&V::saturation>("saturation"),
    field<&V::luminance>("luminance"),
};

using L = LegacyHsl;
// Read the rows across, not down: reds, oranges, yellows, then greens, aquas, blues, then purples,
// magentas.
constexpr FieldSpec<L> kLegacyHslFields[] = {
    field<&L::reds>("reds"),       field<&L::oranges>("oranges"),   field<&L::yellows>("yellows"),
    field<&L::greens>("greens"),   field<&L::aquas>("aquas"),       field<&L::blues>("blues"),
    field<&L::purples>("purples"), field<&L::magentas>("magentas"),
};

using LG = LegacyColorGrading;
// The three nested ranges come first, then blending at index 3 and balance at 4, the reverse of
// the frontend table.
constexpr FieldSpec<LG> kLegacyGradingFields[] = {
    field<&LG::shadows>("shadows"),       field<&LG::midtones>("midtones"),
    field<&LG::highlights>("highlights"), field<&LG::blending>("blending"),
    field<&LG::balance>("balance"),
};

using C = LegacyColorCalibration;
// One lone tint, then hue and saturation pairs for red, green and blue; calibration has no
// luminance rows.
constexpr FieldSpec<C> kCalibrationFields[] = {
    field<&C::shadows_tint>("shadowsTint"),         field<&C::red_hue>("redHue"),
    field<&C::red_saturation>("redSaturation"),     field<&C::green_hue>("greenHue"),
    field<&C::green_saturation>("greenSaturation"), field<&C::blue_hue>("blueHue"),
    field<&C::blue_saturation>("blueSaturation"),
};

}  // namespace

// Through the alias this defines FrontendHsl::from_json. The quoted name is plain text, so a
// renamed type needs it changed by hand.
Result<H> H::from_json(const json& j) { return read_record(j, "struct FrontendHsl", kHslFields); }
void H::write_json(std::string& out) const { write_record(out, *this, kHslFields); }

Result<G> G::from_json(const json& j) {
  return read_record(j, "struct FrontendColorGrading", kGradingFields);
}
void G::write_json(std::string& out) const { write_record(out, *this, kGradingFields); }

Result<V> V::from_json(const json& j) {
  return read_record(j, "struct LegacyHslValue", kValueFields);
}
void V::write_json(std::string& out) const { write_record(out, *this, kValueFields); }

Result<L> L::from_json(const json& j) {
  return read_record(j, "struct LegacyHsl", kLegacyHslFields);
}
void L::write_json(std::string& out) const { write_record(out, *this, kLegacyHslFields); }

Result<LG> LG::from_json(const json& j) {
  return read_record(j, "struct LegacyColorGrading", kLegacyGradingFields);
}
void LG::write_json(std::string& out) const { write_record(out, *this, kLegacyGradingFields); }

Result<C> C::from_json(const json& j) {
  return read_record(j, "struct LegacyColorCalibration", kCalibrationFields);
}
void C::write_json(std::string& out) const { write_record(out, *this, kCalibrationFields); }

}  // namespace zv::gpu
