// Packing into the parameter block, checked at the byte offsets the shader reads.
#include "zelvio/gpu/model/packing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace zv::gpu {
namespace {

// Reads the block as raw bytes, so a field that moves fails the test even when its value is right.
// It keeps only a pointer: the block must outlive it, and offsets are not checked against the
// block's size.
class Bytes {
 public:
  explicit Bytes(const AllAdjustments& b) : p_(reinterpret_cast<const unsigned char*>(&b)) {}
  float f(std::size_t off) const {
    float v;
    // memcpy reads a float out of raw bytes without breaking the aliasing or alignment rules.
    std::memcpy(&v, p_ + off, 4);
    return v;
  }
  std::uint32_t u(std::size_t off) const {
    std::uint32_t v;
    std::memcpy(&v, p_ + off, 4);
    return v;
  }

 private:
  const unsigned char* p_;
};

// A mask with one stroke that paints. The stroke gives it coverage, so whether it takes a slot
// then depends on its adjustments: with exposure 0 it changes nothing and is left out.
LocalMask painted(float exposure) {
  LocalMask m;
  m.strokes = {BrushStroke{false, 0.1f, 0.5f, {0.5f, 0.5f}, 0}};
  m.adjustments.exposure = exposure;
  return m;
}

// A record with most fields set, several of them out of range on purpose, so that one block shows
// scaling, clamping and replaced zeros together. The expected numbers in the test below are worked
// out from these values and must change with them.
FrontendAdjustments full_record() {
  FrontendAdjustments a;
  a.brightness = 40;
  a.contrast = 50;
  a.exposure = 2;
  a.saturation = -30;
  a.vibrance = 20;
  a.temperature = 150;
  a.tint = -50;
  a.highlights = 75;
  // Far below the range: the packed value stops at -1.
  a.shadows = -250;
  a.whites = 45;
  a.blacks = -30;
  a.sharpness = 40;
  a.clarity = 100;
  a.dehaze = 25;
  a.structure = -50;
  a.denoise = 77;
  a.luma_noise_reduction = 30;
  a.color_noise_reduction = 60;
  a.chromatic_aberration_red_cyan = 5;
  a.chromatic_aberration_blue_yellow = -10;
  a.vignette_intensity = -0.4f;
  // Zero counts as unset here and packs as the default 0.5, as does the grain roughness of 0
  // below.
  a.vignette_midpoint = 0;
  a.vignette_feather = 0.3f;
  a.vignette_roundness = 0.2f;
  a.grain_amount = 50;
  a.grain_size = 25;
  a.grain_roughness = 0;
  a.wb = json::parse("[6500, 0, 5000]");
  a.hsl = FrontendHsl{};
  a.hsl->red_hue = 10;
  a.hsl->cyan_saturation = 50;
  a.hsl->magenta_luminance = -20;
  // The curves differ in length to cover each case: luma has three points, red a single one, green
  // more than the 16 that fit, and blue none, which packs as the two-point identity.
  a.curves = FrontendCurves{};
  a.curves->rgb = {{0, 10}, {255, 200}};
  a.curves->luma = {{0, 0}, {128, 150}, {255, 255}};
  a.curves->red = {{10, 20}};
  for (int i = 0; i < 20; ++i) a.curves->green.push_back({float(i), float(2 * i)});
  a.levels = FrontendLevels{};
  // The enabled flag comes first here but last in the block: red's five values start at offset 480
  // and its flag is at 500.
  a.levels->red = {true, 0.1f, 1.2f, 0.9f, 0.05f, 0.95f};
  a.color_grading = FrontendColorGrading{};
  a.color_grading->shadows_hue = 200;
  a.color_grading->shadows_saturation = 50;
  a.color_grading->midtones_luminance = -25;
  a.color_grading->balance = 100;
  a.color_grading->blending = 50;

  // The three masks go in this order so that the hidden one lies between two that count. The
  // colour mask must then move up into slot 1 and leave no gap.
  LocalMask brush = painted(1);
  brush.adjustments.contrast = 50;
  brush.adjustments.luma_noise_reduction = 150;
  brush.opacity = 50;
  brush.adjustments.hsl = LocalHsl{};
  brush.adjustments.hsl->reds.hue = 10;
  // The last point lies outside 0 to 255 on both axes, to show that points are clamped and not
  // dropped.
  brush.adjustments.curves = LocalCurves{{{0, 0}, {128, 140}, {-5, 300}}, {}, {}, {}};
  LocalMask hidden = painted(1);
  hidden.visible = false;
  LocalMask color;
  color.kind = MaskKind::color;
  // A colour mask without a pick takes no slot, so even a default one is needed.
  color.color = ColorPick{};
  color.adjustments.saturation = -50;
  color.opacity = 150;
  a.masks = {brush, hidden, color};
  return a;
}

TEST(Packing, FullRecordLandsAtTheShadersOffsets) {
  const AllAdjustments block = build_all_adjustments(full_record());
  const Bytes b(block);
  // Some values worked out: exposure 2 / 0.8 = 2.5, brightness 40 / 0.8 = 50, red hue 10 × 0.3 =
  // 3. A matrix column takes 16 bytes, so diagonal entries lie 20 bytes apart: 288, 308 and 328
  // for wb_matrix. A curve takes 256 bytes, 16 points of 16 bytes each, so the four start at 704,
  // 960, 1216 and 1472.
  const struct {
    std::size_t offset;
    float value;
  } floats[] = {
      {0, 2.5f},
      {4, 50.0f},
      {8, 0.5f},
      {12, 0.5f},
      {16, -1.0f},
      {20, 1.0f},
      {24, -0.5f},
      {28, -0.3f},
      {32, 4.0f},
      {36, -0.5f},
      {40, 0.2f},
      {44, 0.5f},
      {48, 0.3f},
      {52, 0.6f},
      {56, 0.5f},
      {60, 0.25f},
      {64, -0.25f},
      {68, 0},
      {72, -0.4f},
      {76, 0.5f},
      {80, 0.2f},
      {84, 0.3f},
      {88, 0.25f},
      {92, 0.5f},
      {96, 0.5f},
      {100, 0.0005f},
      {104, -0.001f},
      {120, 0},
      {132, 1.0f},
      {136, 1.0f},
      {140, 1.0f},
      {156, 0},
      {180, 1.0f},
      // agx matrices: identity; wb_matrix: the 6500 K gains on the diagonal
      {192, 1},
      {212, 1},
      {232, 1},
      {240, 1},
      {260, 1},
      {280, 1},
      {288, 1.401f},
      {308, 1.019f},
      {328, 1.0f},
      {292, 0},
      {304, 0},
      {324, 0},
      // colour grading
      {352, 200},
      {356, 0.1f},
      {372, 0},
      {376, -0.05f},
      {400, 0.5f},
      {404, 0.5f},
      // levels: rgb is a default channel (off), red is on
      {448, 0},
      {452, 1},
      {456, 1},
      {464, 1},
      {468, 0},
      {480, 0.1f},
      {484, 1.2f},
      {488, 0.9f},
      {492, 0.05f},
      {496, 0.95f},
      {500, 1.0f},
      // hsl: red, aqua (cyan), magenta
      {576, 3.0f},
      {576 + 4 * 16 + 4, 0.5f},
      {576 + 7 * 16 + 8, -0.2f},
      // luma curve (3 points), red (1 point), green (16 of 20), blue identity
      {704 + 16, 128},
      {704 + 20, 150},
      {704 + 32, 255},
      {704 + 48, 0},
      {960, 10},
      {964, 20},
      {1216 + 15 * 16, 15},
      {1216 + 15 * 16 + 4, 30},
      {1472 + 16, 255},
      {1472 + 20, 255},
      {1744, 0},  // curves_mode: point curves
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.offset);
    EXPECT_FLOAT_EQ(b.f(c.offset), c.value);
  }
  // These are integers and must be read as such, since a count of 3 read as a float would be a
  // tiny fraction. 1728 to 1740 hold the four curve counts, with green cut from 20 to 16. The mask
  // count at 16544 follows the 11 slots: 1760 + 11 × 1344.
  const struct {
    std::size_t offset;
    std::uint32_t value;
  } words[] = {
      {108, 0},   {112, 0},  {116, 0},   {152, 0},   {160, 0},   {1728, 3},  {1732, 1},
      {1736, 16}, {1740, 2}, {16544, 2}, {16548, 0}, {16552, 0}, {16556, 1},
  };
  for (const auto& c : words) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(b.u(c.offset), c.value);
  }
  // Padding, including each matrix column's fourth float, stays zero.
  for (std::size_t off :
       {144, 148, 164, 168, 172, 176, 184, 188, 204, 220, 236, 300,  316,  332, 336,
        340, 344, 348, 364, 408, 412, 444, 472, 476, 588, 716, 1748, 1752, 1756})
    EXPECT_EQ(b.u(off), 0u) << off;

  // Slot 0: the brush mask; the hidden one takes no slot; slot 1: the colour mask.
  const std::size_t m0 = 1760, m1 = 1760 + 1344;
  EXPECT_FLOAT_EQ(b.f(m0 + 0), 1.25f);
  EXPECT_FLOAT_EQ(b.f(m0 + 8), 0.5f);
  EXPECT_FLOAT_EQ(b.f(m0 + 48), 1.0f);  // luma noise reduction, clamped to 0..1
  // Opacity 50 becomes 0.5; the 150 of the colour mask stops at 1 in slot 1.
  EXPECT_FLOAT_EQ(b.f(m0 + 84), 0.5f);
  EXPECT_FLOAT_EQ(b.f(m0 + 144), 1.0f);  // colour grading blending
  EXPECT_FLOAT_EQ(b.f(m0 + 160), 3.0f);
  EXPECT_FLOAT_EQ(b.f(m0 + 288 + 16 + 4), 140);
  EXPECT_FLOAT_EQ(b.f(m0 + 288 + 32), 0);  // (-5, 300) clamped to (0, 255)
  EXPECT_FLOAT_EQ(b.f(m0 + 288 + 36), 255);
  // The four curves of a mask start at 288 and take 256 bytes each, so their counts begin at 288 +
  // 1024 = 1312.
  EXPECT_EQ(b.u(m0 + 1312), 3u);
  EXPECT_EQ(b.u(m0 + 1316), 2u);
  // The second point of the red curve, which was left empty and so became the identity.
  EXPECT_FLOAT_EQ(b.f(m0 + 544 + 16), 255);
  EXPECT_FLOAT_EQ(b.f(m1 + 28), -0.5f);
  EXPECT_FLOAT_EQ(b.f(m1 + 84), 1.0f);
  EXPECT_FLOAT_EQ(b.f(m1 + 0), 0);
  EXPECT_FLOAT_EQ(b.f(1760 + 2 * 1344 + 84), 0);  // slot 2 unused
  EXPECT_EQ(b.f(16560 + 768), 0.0f);              // no tone value: tone block off
}

TEST(Packing, EmptyRecordsPackToNeutral) {
  const GlobalAdjustments f = pack_frontend_adjustments(FrontendAdjustments{});
  EXPECT_EQ(f.vignette_midpoint, 0.5f);
  EXPECT_EQ(f.vignette_feather, 0.5f);
  EXPECT_EQ(f.grain_size, 0.5f);
  EXPECT_EQ(f.grain_roughness, 0.5f);
  EXPECT_EQ(f.exposure, 0.0f);
  EXPECT_EQ(f.wb_enabled, 0.0f);
  EXPECT_EQ(f.luma_curve_count, 2u);
  EXPECT_EQ(f.blue_curve[1].x, 255.0f);
  EXPECT_EQ(f.levels.rgb.enabled, 0.0f);
  // A levels object that is present but untouched packs differently: its default channel has a
  // gamma of 1.
  EXPECT_EQ(f.levels.rgb.in_gamma, 0.0f);  // absent levels: all zero
  // The legacy record differs only in the grain size.
  GlobalAdjustments l = pack_preview_params(LegacyPreviewParams{});
  EXPECT_EQ(l.grain_size, 1.0f);
  // With the one known difference levelled, memcmp compares the whole struct, padding included. A
  // field added to one packer only, or padding left unset, would show here.
  l.grain_size = f.grain_size;
  EXPECT_EQ(std::memcmp(&l, &f, sizeof l), 0);
}

TEST(Packing, ScalesClampsAndReplacements) {
  FrontendAdjustments a;
  a.contrast = -250;
  // Only an exact zero is replaced by 0.5; a tiny value passes through unchanged.
  a.vignette_midpoint = 0.0001f;
  a.exposure = std::numeric_limits<float>::infinity();
  GlobalAdjustments g = pack_frontend_adjustments(a);
  EXPECT_EQ(g.contrast, -1.0f);
  EXPECT_EQ(g.vignette_midpoint, 0.0001f);
  EXPECT_EQ(g.exposure, 0.0f);  // not finite packs as 0

  LegacyPreviewParams p;
  p.white_point = 15;
  p.black_point = -120;
  p.vignette_amount = -50;
  p.vignette_size = 40;
  p.grain_size = 25;
  p.exposure = 2;
  // Tint 40 / 400 = 0.1 and red saturation 60 / 120 = 0.5; blue saturation -120 reaches the end of
  // the range at -1.
  p.color_calibration = LegacyColorCalibration{40, 400, 60, 0, 0, 0, -120};
  // Saturation and luminance are divided by 500, so 50 gives 0.1. Balance is divided by 200, so
  // -100 gives -0.5, while hue stays in degrees.
  p.color_grading = LegacyColorGrading{{30, 50, -50}, {}, {}, 50, -100};
  p.hsl = LegacyHsl{};
  // Aquas pack into hsl[4], the same place as the cyan fields of the newer record.
  p.hsl->aquas = {10, 50, -20};
  g = pack_preview_params(p);
  EXPECT_FLOAT_EQ(g.whites, 0.5f);
  EXPECT_FLOAT_EQ(g.blacks, -1.0f);
  EXPECT_FLOAT_EQ(g.vignette_amount, -0.5f);
  EXPECT_FLOAT_EQ(g.vignette_midpoint, 0.4f);
  EXPECT_FLOAT_EQ(g.grain_size, 0.5f);
  EXPECT_FLOAT_EQ(g.exposure, 2.5f);
  EXPECT_FLOAT_EQ(g.color_calibration.shadows_tint, 0.1f);
  EXPECT_FLOAT_EQ(g.color_calibration.red_hue, 1.0f);
  EXPECT_FLOAT_EQ(g.color_calibration.red_saturation, 0.5f);
  EXPECT_FLOAT_EQ(g.color_calibration.blue_saturation, -1.0f);
  EXPECT_FLOAT_EQ(g.color_grading_shadows.hue, 30);
  EXPECT_FLOAT_EQ(g.color_grading_shadows.saturation, 0.1f);
  EXPECT_FLOAT_EQ(g.color_grading_shadows.luminance, -0.1f);
  EXPECT_FLOAT_EQ(g.color_grading_blending, 0.5f);
  EXPECT_FLOAT_EQ(g.color_grading_balance, -0.5f);
  EXPECT_FLOAT_EQ(g.hsl[4].hue, 3.0f);
  EXPECT_FLOAT_EQ(g.hsl[4].saturation, 0.5f);
  // The older record sets no such value, so the field keeps its neutral zero.
  EXPECT_EQ(g.chromatic_aberration_red_cyan, 0.0f);
}

TEST(Packing, MaskCurvesAndHsl) {
  auto packed = [](std::vector<mask::CurvePoint> luma) {
    LocalMask m;
    m.adjustments.curves = LocalCurves{std::move(luma), {}, {}, {}};
    return pack_mask_adjustments(m);
  };
  // A middle point on the diagonal changes nothing, so the curve is reduced to the two-point
  // identity. Moved to (128, 140) it bends the curve, and the three points are kept.
  EXPECT_EQ(packed({{0, 0}, {128, 128}, {255, 255}}).luma_curve_count, 2u);  // on the diagonal
  EXPECT_EQ(packed({{0, 0}, {128, 140}, {255, 255}}).luma_curve_count, 3u);
  EXPECT_EQ(packed({{40, 90}}).luma_curve_count, 2u);  // one point: identity here
  // The first x is 0 and not 40, so the single point was replaced, not padded. Global curves
  // differ: the lone red point of full_record is kept with a count of 1.
  EXPECT_EQ(packed({{40, 90}}).luma_curve[0].x, 0.0f);

  LocalMask m;
  m.opacity = -10;
  m.adjustments.hsl = LocalHsl{};
  m.adjustments.hsl->magentas = {500, -150, 50};
  const MaskAdjustments o = pack_mask_adjustments(m);
  EXPECT_EQ(o.opacity, 0.0f);
  // Bounding 500 to 100 and then scaling by 0.3 gives 30; scaling first would give 150.
  EXPECT_FLOAT_EQ(o.hsl[7].hue, 30.0f);  // bounded to 100 first
  EXPECT_FLOAT_EQ(o.hsl[7].saturation, -1.0f);
  EXPECT_FLOAT_EQ(o.hsl[7].luminance, 0.5f);
  EXPECT_EQ(o.color_grading_blending, 1.0f);

  std::vector<CurvePoint> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({float(i), 0});
  const PackedCurve c = pack_curve_points(twenty);
  // The first 16 points are kept in order and the rest dropped, so the last one has x = 15.
  EXPECT_EQ(c.count, 16u);
  EXPECT_EQ(c.points[15].x, 15.0f);
}

TEST(Packing, WhichMasksTakeASlot) {
  // Each case starts from a painted mask whose adjustments are neutral and applies one change to
  // it, so a mask must both cover something and alter something to count. Inverting turns empty
  // coverage into full coverage, which is why erased or missing strokes then pass.
  auto with = [](auto change) {
    LocalMask m = painted(0);
    change(m);
    return mask_is_effective(m);
  };
  const struct {
    const char* what;
    bool effective;
    std::function<void(LocalMask&)> change;
  } cases[] = {
      {"no change at all", false, [](LocalMask&) {}},
      {"exposure 1", true, [](LocalMask& m) { m.adjustments.exposure = 1; }},
      {"only an hsl hue of 0.5", true,
       [](LocalMask& m) {
         m.adjustments.hsl = LocalHsl{};
         // There is no threshold: half a unit of hue is enough.
         m.adjustments.hsl->greens.hue = 0.5f;
       }},
      {"zero hsl", false, [](LocalMask& m) { m.adjustments.hsl = LocalHsl{}; }},
      {"a bent curve", true,
       [](LocalMask& m) {
         m.adjustments.curves = LocalCurves{{}, {{0, 0}, {100, 120}}, {}, {}};
       }},
      {"a one-point curve", false,
       [](LocalMask& m) {
         m.adjustments.curves = LocalCurves{{}, {{100, 120}}, {}, {}};
       }},
      {"hidden", false,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.visible = false;
       }},
      {"opacity 0", false,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.opacity = 0;
       }},
      {"opacity NaN", false,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         // A comparison such as opacity <= 0 is false for NaN, so this case needs its own row.
         m.opacity = std::nanf("");
       }},
      {"erasing strokes only", false,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.strokes[0].erase = true;
       }},
      {"erasing strokes only, inverted", true,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.strokes[0].erase = true;
         m.invert = true;
       }},
      {"no stroke, inverted", true,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.strokes.clear();
         m.invert = true;
       }},
      {"colour without a pick", false,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.kind = MaskKind::color;
       }},
      {"colour with a pick", true,
       [](LocalMask& m) {
         m.adjustments.exposure = 1;
         m.kind = MaskKind::color;
         m.strokes.clear();
         m.color = ColorPick{};
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.effective) << c.what;

  std::vector<LocalMask> masks;
  for (int i = 0; i < 13; ++i) masks.push_back(painted(float(i + 1)));
  // The 13 painted masks become 14. Index 2 is skipped without using up a slot, and the 11 slots
  // are full after index 11, so indices 12 and 13 are dropped.
  masks.insert(masks.begin() + 2, LocalMask{});  // not effective: skipped
  const auto kept = select_effective_masks(masks);
  EXPECT_EQ(kept, (std::vector<std::size_t>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const AllAdjustments block = assemble_adjustments(GlobalAdjustments{}, json(), json(), masks);
  EXPECT_EQ(block.mask_count, 11u);
  // Slot 10 holds the mask at index 11. The insertion moved it up by one from index 10, where it
  // was made with exposure 11.
  EXPECT_FLOAT_EQ(block.mask_adjustments[10].exposure, 11 / 0.8f);
}

TEST(Packing, AToneValueReplacesTheOlderSliders) {
  FrontendAdjustments a;
  a.exposure = 2;
  a.contrast = 50;
  a.brightness = 10;
  a.saturation = 20;
  a.vibrance = 20;
  // Four zeros still count as a tone value: being present with the right length switches the mode
  // on, not the numbers. The four older sliders checked below then pack as 0, while vibrance is
  // kept.
  a.tone = json::parse("[0, 0, 0, 0]");
  AllAdjustments block = build_all_adjustments(a);
  EXPECT_EQ(block.tone.mode, 1.0f);
  EXPECT_EQ(block.global.exposure, 0.0f);
  EXPECT_EQ(block.global.contrast, 0.0f);
  EXPECT_EQ(block.global.brightness, 0.0f);
  EXPECT_EQ(block.global.saturation, 0.0f);
  EXPECT_FLOAT_EQ(block.global.vibrance, 0.2f);
  // Three elements are not a tone value, so the mode stays off and exposure 2 packs as 2.5 again.
  a.tone = json::parse("[0, 0, 0]");
  block = build_all_adjustments(a);
  EXPECT_EQ(block.tone.mode, 0.0f);
  EXPECT_FLOAT_EQ(block.global.exposure, 2.5f);
}

TEST(Packing, LevelsFieldsFromAHistoryRow) {
  // Black and white points arrive on a scale of 0 to 255 and are stored as 0 to 1, clamped. Gamma
  // is not divided but kept within 0.0625 to 16. Text, or a number too large for a float, leaves
  // the field at its default.
  const struct {
    const char* key;
    json value;
    float FrontendLevelsChannel::*field;
    float expected;
  } cases[] = {
      {"inBlack", 64, &FrontendLevelsChannel::in_black, 64 / 255.0f},
      {"inWhite", 300, &FrontendLevelsChannel::in_white, 1.0f},
      {"outBlack", -5.5, &FrontendLevelsChannel::out_black, 0.0f},
      {"outWhite", "255", &FrontendLevelsChannel::out_white, 1.0f},  // text: unchanged
      {"inGamma", 0, &FrontendLevelsChannel::in_gamma, 0.0625f},
      {"inGamma", 40, &FrontendLevelsChannel::in_gamma, 16.0f},
      {"inGamma", 1e39, &FrontendLevelsChannel::in_gamma, 1.0f},  // infinite as f32: unchanged
      {"enabled", 0, &FrontendLevelsChannel::in_black, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A new channel for each case, so an unchanged field shows its default and not the result of
    // the case before.
    FrontendLevelsChannel ch;
    set_levels_channel_field(ch, c.key, c.value);
    EXPECT_FLOAT_EQ(ch.*c.field, c.expected);
    // Setting a value does not switch the channel on.
    EXPECT_FALSE(ch.enabled);
  }
  FrontendLevelsChannel ch;
  set_levels_channel_field(ch, "inBlack", 64);
  // 64 / 255, checked to a tighter tolerance against a written-out number.
  EXPECT_NEAR(ch.in_black, 0.2509804f, 1e-7);
}

}  // namespace
}  // namespace zv::gpu
