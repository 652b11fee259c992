// The edit-parameter records: both JSON forms, their defaults, the canonical text and the
// reader's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/gpu/model/legacy_preview_params.h"
#include "zelvio/gpu/model/record_json.h"

namespace zv::gpu {
namespace {

// Parses the text and reads a T that is expected to be valid. A failed read is reported and then
// yields a default T, so the caller's comparisons still run. EXPECT is used since ASSERT contains
// a bare return, which a function with a result cannot hold.
template <class T>
T read_ok(const std::string& text) {
  auto r = T::from_json(json::parse(text));
  EXPECT_TRUE(r) << text << " -> " << r.error();
  return r ? std::move(r).value() : T{};
}

// Gives the reader's message for text that should be refused. Accepted text gives "<read>", which
// equals none of the expected messages, so a missing refusal shows up as a plain mismatch instead
// of a call to error() on a good result. The text must still be valid JSON, because parse runs
// before from_json.
template <class T>
std::string read_error(const std::string& text) {
  auto r = T::from_json(json::parse(text));
  return r ? std::string("<read>") : r.error();
}

// The end of `s` as long as `like`.
std::string tail(const std::string& s, std::string_view like) {
  // Without the size test the subtraction would wrap for a short `s`: 3 - 5 is a huge unsigned
  // number, and substr would throw instead of letting the comparison fail.
  return s.size() < like.size() ? s : s.substr(s.size() - like.size());
}

// The positional form of a written record: its top-level values in key order.
json positional(const std::string& written) {
  // ordered_json keeps the members as written, while json sorts them by key, which would scramble
  // the positions. {"x":1.0,"y":2.0} becomes [1.0,2.0].
  const auto o = ordered_json::parse(written);
  json a = json::array();
  // dump and parse turn an ordered_json value into a plain json one. Only the top level loses its
  // keys; nested records stay objects.
  for (const auto& [k, v] : o.items()) a.push_back(json::parse(v.dump()));
  return a;
}

// Written, read back from the object form and from the positional form: the same record and
// the same bytes.
template <class T>
void expect_round_trip(const T& value) {
  // The value needs finite floats throughout: an infinity or NaN is written as null, which the f32
  // reader refuses.
  const std::string text = record_text(value);
  auto from_object = T::from_json(json::parse(text));
  // ASSERT leaves the function on failure, so the dereferences below never touch a failed result.
  ASSERT_TRUE(from_object) << text << " -> " << from_object.error();
  EXPECT_EQ(*from_object, value) << text;
  // Comparing the bytes too catches what float equality lets through, such as -0.0 turned into
  // 0.0.
  EXPECT_EQ(record_text(*from_object), text);
  auto from_array = T::from_json(positional(text));
  ASSERT_TRUE(from_array) << text << " -> " << from_array.error();
  EXPECT_EQ(*from_array, value) << text;
}

// A mask in which each top-level member differs from its default, so one that the writer or the
// reader drops makes the round trip fail.
LocalMask full_mask() {
  LocalMask m;
  m.id = "m1";
  // The inner quotes have to be escaped in the text and restored on reading.
  m.name = "Gencive \"haute\"";
  m.kind = MaskKind::color;
  m.visible = false;
  m.invert = true;
  // One stroke has points and one has none, so an empty `pts` goes through the round trip as well.
  m.strokes = {BrushStroke{true, 0.05f, 0.5f, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 12.5f},
               BrushStroke{false, 0.1f, 0, {}, 0}};
  m.color = ColorPick{0.25f, 0.75f, 62.5f, -3.25f, 18, 10, 5};
  m.adjustments.exposure = 0.5f;
  m.adjustments.color_noise_reduction = -7;
  m.adjustments.curves = LocalCurves{{{0, 0}, {128, 140}}, {}, {{10, 20}}, {}};
  // hsl is optional and starts out absent; it needs a value before -> may reach aquas.
  m.adjustments.hsl = LocalHsl{};
  m.adjustments.hsl->aquas = {1, 2, 3};
  m.opacity = 42.5f;
  return m;
}

// Fills the optional parts and mixes typed records with raw json. Several numbers stay at 0, so
// the round trip covers set and unset members side by side.
FrontendAdjustments full_adjustments() {
  FrontendAdjustments a;
  a.healing = {HealSpot{0.1f, 0.2f, 0.03f, 0.4f, 0.5f}};
  // wb, tone and tone_curves hold raw json, so integers next to fractions, strings and nested
  // lists all have to survive unchanged.
  a.wb = json::parse("[6500, 5, 5200.5]");
  // The keys are given out of order; the canonical text puts a before b.
  a.tone = json::parse(R"({"b": [1, 2.5], "a": "x"})");
  a.tone_curves = json::parse(R"([[{"x": 0, "y": 0}, {"x": 255, "y": 250}]])");
  // A full mask sits beside a default one, whose color, curves and hsl are absent.
  a.masks = {full_mask(), LocalMask{}};
  a.brightness = 1;
  a.exposure = -0.35f;
  // Small enough for the exponent form, 1e-7; the next value, 0.0001, still gets plain decimals.
  a.grain_roughness = 1e-7f;
  a.vignette_midpoint = 0.0001f;
  a.hsl = FrontendHsl{};
  a.hsl->cyan_luminance = 4;
  a.curves = FrontendCurves{{{0, 0}, {255, 255}}, {{1, 2}}, {}, {}, {{3, 4}}};
  a.levels = FrontendLevels{};
  a.levels->red.in_gamma = 1.5f;
  a.color_grading = FrontendColorGrading{};
  // Two neighbours of the same type get different numbers, so swapping them would be noticed.
  a.color_grading->balance = 10;
  a.color_grading->blending = 20;
  return a;
}

// Nested records are also tried alone, because expect_round_trip makes only the top level
// positional. Running a mask or its curves by itself is what exercises the array form of that
// type.
TEST(Records, EveryWrittenRecordReadsBackFromBothForms) {
  expect_round_trip(full_adjustments());
  // Absent parts become null in the text, and the array form must take those nulls back as absent.
  expect_round_trip(FrontendAdjustments{});
  expect_round_trip(full_mask());
  expect_round_trip(LocalMask{});
  expect_round_trip(HealSpot{1, 2, 3, 4, 5});
  // full_mask() returns a temporary that lives to the end of the whole statement, so passing a
  // reference into it is valid.
  expect_round_trip(full_mask().strokes[0]);
  expect_round_trip(*full_mask().color);
  expect_round_trip(full_mask().adjustments);
  expect_round_trip(*full_mask().adjustments.curves);
  expect_round_trip(*full_mask().adjustments.hsl);
  expect_round_trip(*full_adjustments().curves);
  expect_round_trip(*full_adjustments().levels);
  expect_round_trip(FrontendLevelsChannel{true, 0.1f, 2, 0.9f, 0.05f, 0.95f});
  // Twenty-four distinct values, one per field, so two fields exchanged by the reader or the
  // writer alone would show.
  expect_round_trip(FrontendHsl{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
  expect_round_trip(FrontendColorGrading{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  expect_round_trip(LegacyHsl{{1, 2, 3}, {}, {}, {}, {4, 5, 6}, {}, {}, {7, 8, 9}});
  expect_round_trip(LegacyColorGrading{{10, 20, 0}, {}, {5, 0, 0}, 0.5f, 3});
  expect_round_trip(LegacyColorCalibration{1, 2, 3, 4, 5, 6, 7});
}

TEST(Records, DefaultsAreWrittenInFull) {
  // The 27 plain numbers sit between masks and hsl. Each piece ends with a comma, which joins it
  // to the next part.
  std::string numbers;
  for (const char* k : {"brightness",
                        "contrast",
                        "exposure",
                        "saturation",
                        "vibrance",
                        "temperature",
                        "tint",
                        "highlights",
                        "shadows",
                        "whites",
                        "blacks",
                        "sharpness",
                        "clarity",
                        "dehaze",
                        "structure",
                        "denoise",
                        "lumaNoiseReduction",
                        "colorNoiseReduction",
                        "chromaticAberrationRedCyan",
                        "chromaticAberrationBlueYellow",
                        "vignetteIntensity",
                        "vignetteMidpoint",
                        "vignetteFeather",
                        "vignetteRoundness",
                        "grainAmount",
                        "grainSize",
                        "grainRoughness"})
    numbers += std::string("\"") + k + "\":0.0,";
  // Absent optional parts are written as null, not left out, so each member keeps its place: 5 +
  // 27 + 4 = 36 in all.
  EXPECT_EQ(write_frontend_adjustments(FrontendAdjustments{}),
            R"({"healing":[],"wb":null,"tone":null,"toneCurves":null,"masks":[],)" + numbers +
                R"("hsl":null,"curves":null,"levels":null,"colorGrading":null})");

  // Kept in a variable because the default mask embeds the same text under adjustments.
  const std::string local =
      R"({"exposure":0.0,"brightness":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,)"
      R"("blacks":0.0,"saturation":0.0,"temperature":0.0,"tint":0.0,"sharpness":0.0,)"
      R"("clarity":0.0,"dehaze":0.0,"structure":0.0,"lumaNoiseReduction":0.0,)"
      R"("colorNoiseReduction":0.0,"curves":null,"hsl":null})";
  EXPECT_EQ(record_text(LocalAdjustments{}), local);
  EXPECT_EQ(record_text(LocalMask{}),
            R"({"id":"","name":"","kind":"brush","visible":true,"invert":false,"strokes":[],)"
            R"("color":null,"adjustments":)" +
                local + R"(,"opacity":100.0})");
  // Gamma and both white points default to 1, the two black points to 0.
  EXPECT_EQ(record_text(FrontendLevelsChannel{}),
            R"({"enabled":false,"inBlack":0.0,"inGamma":1.0,"inWhite":1.0,"outBlack":0.0,)"
            R"("outWhite":1.0})");
  EXPECT_EQ(record_text(FrontendCurves{}), R"({"rgb":[],"luma":[],"red":[],"green":[],"blue":[]})");
  // Mind the orders of the two grading records.
  EXPECT_EQ(record_text(LegacyColorGrading{{10, 0, -5}, {}, {}, 1, 2}),
            R"({"shadows":{"hue":10.0,"saturation":0.0,"luminance":-5.0},)"
            R"("midtones":{"hue":0.0,"saturation":0.0,"luminance":0.0},)"
            R"("highlights":{"hue":0.0,"saturation":0.0,"luminance":0.0},)"
            R"("blending":1.0,"balance":2.0})");
  // Here balance comes before blending, the reverse of the legacy record above. tail cuts the text
  // down to these last two members.
  const std::string grading = record_text(FrontendColorGrading{});
  EXPECT_EQ(tail(grading, R"("balance":0.0,"blending":0.0})"), R"("balance":0.0,"blending":0.0})");
}

TEST(Records, EmptyObjectsAndArraysGiveTheDefaults) {
  for (const char* empty : {"{}", "[]"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(read_ok<FrontendAdjustments>(empty), FrontendAdjustments{});
    EXPECT_EQ(read_ok<LegacyPreviewParams>(empty), LegacyPreviewParams{});
    EXPECT_EQ(read_ok<LocalMask>(empty), LocalMask{});
    EXPECT_EQ(read_ok<LocalAdjustments>(empty), LocalAdjustments{});
    // A point read on its own fills absent coordinates with 0, whereas points inside the frontend
    // curves must have both, as the malformed cases show. The extra parentheses keep the comma in
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(read_ok<mask::CurvePoint>(empty), (mask::CurvePoint{0, 0}));
    EXPECT_EQ(read_ok<FrontendLevels>(empty), FrontendLevels{});
    EXPECT_EQ(read_ok<ColorPick>(empty), ColorPick{});
    EXPECT_EQ(read_ok<LegacyColorGrading>(empty), LegacyColorGrading{});
  }
  // The comparisons above mostly use default-built records on both sides, so they would follow a
  // changed default. These lines pin actual values, including two mask defaults that are not zero.
  const LegacyPreviewParams d;
  EXPECT_EQ(d.gamma, 0.0f);
  EXPECT_FALSE(d.compute_histogram);
  EXPECT_EQ(LocalMask{}.opacity, 100.0f);
  EXPECT_TRUE(LocalMask{}.visible);
}

TEST(Records, ObjectFormRules) {
  // Unknown keys, other letter cases and unknown keys holding anything are skipped.
  auto a = read_ok<FrontendAdjustments>(R"({"Exposure": 3, "foo": {"x": [null]}, "exposure": 1})");
  EXPECT_EQ(a.exposure, 1.0f);
  EXPECT_EQ(read_ok<FrontendAdjustments>(R"({"Exposure": 3})"), FrontendAdjustments{});
  // A key repeated in the text counts with its last value.
  EXPECT_EQ(read_ok<FrontendHsl>(R"({"redHue": 1, "redHue": 2})").red_hue, 2.0f);
  // Null leaves optional parts absent; raw values are kept as received.
  a = read_ok<FrontendAdjustments>(
      R"({"wb": null, "tone": "x", "toneCurves": 5, "hsl": null, "curves": null,)"
      R"( "levels": null, "colorGrading": null})");
  EXPECT_FALSE(a.wb);
  EXPECT_EQ(*a.tone, json("x"));
  EXPECT_EQ(*a.tone_curves, json(5));
  EXPECT_FALSE(a.hsl || a.curves || a.levels || a.color_grading);
  // Raw objects whose members arrived in another order give the same text.
  EXPECT_EQ(
      write_frontend_adjustments(read_ok<FrontendAdjustments>(R"({"tone": {"b": 1, "a": 2.50}})")),
      write_frontend_adjustments(read_ok<FrontendAdjustments>(R"({"tone": {"a": 2.5, "b": 1}})")));
  // A magnitude beyond f32 reads as an infinity and is written as null.
  a = read_ok<FrontendAdjustments>(R"({"exposure": 1e39})");
  // 1e39 fits a double, so it parses, but the largest finite float is about 3.4e38. The null
  // written for it cannot be read back, since exposure refuses null.
  EXPECT_TRUE(std::isinf(a.exposure) && a.exposure > 0);
  EXPECT_NE(write_frontend_adjustments(a).find(R"("exposure":null)"), std::string::npos);

  // Each nested record may come in its own form. red names one member and keeps the defaults of
  // the rest; blue is a short array that sets only enabled, the first position; rgb is not
  // mentioned at all.
  const auto levels = read_ok<FrontendLevels>(R"({"red": {"inGamma": 1.5}, "blue": [true]})");
  EXPECT_EQ(levels.red, (FrontendLevelsChannel{false, 0, 1.5f, 1, 0, 1}));
  EXPECT_EQ(levels.blue, (FrontendLevelsChannel{true, 0, 1, 1, 0, 1}));
  EXPECT_EQ(levels.rgb, FrontendLevelsChannel{});

  // The kind may come as a map with a single key and a null value. That color is separate from the
  // mask's own color member, which is null here and so absent. Opacity with a capital is an
  // unknown key, which leaves 100.
  const auto m = read_ok<LocalMask>(R"({"kind": {"color": null}, "Opacity": 5, "color": null})");
  EXPECT_EQ(m.kind, MaskKind::color);
  EXPECT_FALSE(m.color);
  EXPECT_EQ(m.opacity, 100.0f);
  // lab is not a member, so its numbers are dropped; l fills the third field.
  EXPECT_EQ(read_ok<ColorPick>(R"({"lab": [1, 2, 3], "l": 50})"),
            (ColorPick{0, 0, 50, 0, 0, 0, 0}));
  // whites and vibrance exist in the frontend record but not in the local one, so they are skipped
  // here.
  const auto local =
      read_ok<LocalAdjustments>(R"({"whites": 5, "vibrance": 5, "curves": {}, "hsl": {}})");
  // An empty object makes the part present with its defaults, unlike null. An optional equals a
  // plain value only when it holds one, so this checks both.
  EXPECT_EQ(local.curves, LocalCurves{});
  EXPECT_EQ(local.hsl, LocalHsl{});
  EXPECT_EQ(local.exposure, 0.0f);
}

TEST(Records, PositionalFormRules) {
  // Positions 0 to 4 are healing, wb, tone, toneCurves and masks.
  json a = json::array({json::array(), nullptr, nullptr, nullptr, json::array()});
  // The 27 numbers take positions 5 to 31, so i == 2 lands on 5 + 2 = 7.
  for (int i = 0; i < 27; ++i) a.push_back(i == 2 ? 2 : 0);  // position 7 is exposure
  // Positions 32 to 35 are the four optional parts, which makes 36 elements.
  for (int i = 0; i < 4; ++i) a.push_back(nullptr);
  auto r = FrontendAdjustments::from_json(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exposure, 2.0f);
  EXPECT_FALSE(r->color_grading);
  // One element too many. A short array is accepted, as the empty one shows, but a surplus is
  // refused rather than ignored.
  a.push_back(0);
  EXPECT_EQ(FrontendAdjustments::from_json(a).error(),
            "invalid length 37, expected fewer elements in array");

  // Position 6 of the legacy record is brightness.
  auto p = read_ok<LegacyPreviewParams>(R"([[], null, null, null, [], "", 10])");
  LegacyPreviewParams expected;
  expected.brightness = 10;
  EXPECT_EQ(p, expected);
  // Points in one list may mix the object and the array form.
  p = read_ok<LegacyPreviewParams>(R"({"curves": {"rgb": [{"x": 0, "y": 0}, [1, 1]]}})");
  EXPECT_EQ(p.curves->rgb, (std::vector<LegacyCurvePoint>{{0, 0}, {1, 1}}));
  // A positional curves value with two lists fills rgb and luma; the other lists stay empty.
  p = read_ok<LegacyPreviewParams>(R"({"curves": [[], [{"x": 5, "y": 6}]], "displayWidth": 800})");
  EXPECT_EQ(p.curves->luma, (std::vector<LegacyCurvePoint>{{5, 6}}));
  EXPECT_TRUE(p.curves->rgb.empty() && p.curves->blue.empty());
  EXPECT_EQ(p.display_width, 800u);

  // Ten values reach balance, the tenth field, and leave blending, the eleventh, at 0. The two
  // checks together fix their order.
  EXPECT_EQ(read_ok<FrontendColorGrading>("[1,2,3,4,5,6,7,8,9,10]").balance, 10.0f);
  EXPECT_EQ(read_ok<FrontendColorGrading>("[1,2,3,4,5,6,7,8,9,10]").blending, 0.0f);
  // A short array, an empty object and a partial object side by side. After them 0.5 is blending
  // and 3 is balance, the other way round from the frontend record.
  EXPECT_EQ(read_ok<LegacyColorGrading>(R"([[10, 20], {}, {"hue": 5}, 0.5, 3])"),
            (LegacyColorGrading{{10, 20, 0}, {}, {5, 0, 0}, 0.5f, 3}));
  EXPECT_EQ(read_ok<FrontendHsl>("[1, 2, 3]"), (FrontendHsl{1, 2, 3}));
  EXPECT_EQ(read_ok<LocalMask>(R"(["only id"])").id, "only id");
  EXPECT_EQ(read_ok<mask::CurvePoint>("[7]"), (mask::CurvePoint{7, 0}));
  EXPECT_EQ(read_ok<mask::CurvePoint>(R"({"x": 10})"), (mask::CurvePoint{10, 0}));
  EXPECT_EQ(read_ok<HslValue>("[4]"), (HslValue{4, 0, 0}));
  // Fifteen numbers then two nulls: neither curves nor hsl.
  const auto local = read_ok<LocalAdjustments>("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,null,null]");
  EXPECT_EQ(local.color_noise_reduction, 15.0f);
  EXPECT_FALSE(local.curves || local.hsl);
  // Points that came as arrays are written as objects, and whole numbers gain a fraction: 255
  // becomes 255.0.
  const auto curves = read_ok<FrontendCurves>(R"({"rgb": [[0, 0], [255, 255]]})");
  EXPECT_EQ(
      record_text(curves),
      R"({"rgb":[{"x":0.0,"y":0.0},{"x":255.0,"y":255.0}],"luma":[],"red":[],"green":[],"blue":[]})");
  // The four members left out take their defaults and are still written.
  const auto stroke = read_ok<BrushStroke>(R"({"pts": [1, 2, 3, 4, 5]})");
  EXPECT_EQ(
      record_text(stroke),
      R"({"erase":false,"r":0.0,"hardness":0.0,"pts":[1.0,2.0,3.0,4.0,5.0],"tolerance":0.0})");
}

TEST(Records, MalformedInputsFailWithTheReadersMessage) {
  using Reader = std::function<std::string(const std::string&)>;
  // std::function gives the readers of different records one common type, so a table row can name
  // the one it needs.
  const Reader frontend = read_error<FrontendAdjustments>;
  const Reader legacy = read_error<LegacyPreviewParams>;
  const Reader mask = read_error<LocalMask>;
  const Reader local = read_error<LocalAdjustments>;
  // 6 leading elements, 27 numbers and 9 more give 42.
  const std::string long_legacy = [] {
    std::string s = R"([[], null, null, null, [], "")";
    for (int i = 0; i < 27; ++i) s += ",0";
    s += ",null,null,null,null,null,null,null,false,0]";
    return s;
  }();
  // Where two members are bad, the message belongs to the first in sorted key order, because json
  // holds object members sorted: contrast before exposure, opacity before visible, blacks before
  // tint. The order in the input text plays no part.
  const struct {
    Reader read;
    std::string input;
    // Curve points in these lists and heal spots need all their elements, so a short array fails
    // with the expected count, while records with defaults refuse only a long one. A surplus
    // element gives a length error even if its type is wrong too. For u32, 800.0 has the wrong
    // type although it is whole, while -1 and 4294967296 are integers outside 0 to 4294967295 and
    // count as invalid values.
    const char* message;
  } cases[] = {
      {frontend, "null", "invalid type: null, expected struct FrontendAdjustments"},
      {frontend, "5", "invalid type: integer `5`, expected struct FrontendAdjustments"},
      {frontend, R"("x")", "invalid type: string \"x\", expected struct FrontendAdjustments"},
      {frontend, R"({"exposure": "1"})", "invalid type: string \"1\", expected f32"},
      {frontend, R"({"exposure": true})", "invalid type: boolean `true`, expected f32"},
      {frontend, R"({"exposure": null})", "invalid type: null, expected f32"},
      {frontend, R"({"healing": null})", "invalid type: null, expected a sequence"},
      {frontend, R"({"masks": {}})", "invalid type: map, expected a sequence"},
      {frontend, R"({"exposure": "e", "contrast": "c"})",
       "invalid type: string \"c\", expected f32"},
      {frontend, R"({"masks": [{}, "x", {}]})",
       "invalid type: string \"x\", expected struct LocalMask"},
      {frontend, R"({"curves": {"rgb": null}})", "invalid type: null, expected a sequence"},
      {frontend, R"({"curves": [[], [], [], [], [], []]})",
       "invalid length 6, expected fewer elements in array"},
      {frontend, R"({"curves": {"luma": [{"x": 10}]}})", "missing field `y`"},
      {frontend, R"({"curves": {"luma": [{}]}})", "missing field `x`"},
      {frontend, R"({"curves": {"luma": [[]]}})",
       "invalid length 0, expected struct CurvePoint with 2 elements"},
      {frontend, R"({"curves": {"luma": [[1, 2, 3]]}})",
       "invalid length 3, expected fewer elements in array"},
      {frontend, R"({"curves": {"luma": [7]}})",
       "invalid type: integer `7`, expected struct CurvePoint"},
      {frontend, R"({"levels": {"rgb": null}})",
       "invalid type: null, expected struct FrontendLevelsChannel"},
      {frontend, R"({"levels": {"red": {"enabled": 1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {frontend, R"({"levels": [[true, 0, 1, 1, 0, 1, 0]]})",
       "invalid length 7, expected fewer elements in array"},
      {frontend, R"({"levels": 1.5})",
       "invalid type: floating point `1.5`, expected struct FrontendLevels"},
      {frontend, R"({"hsl": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})",
       "invalid length 25, expected fewer elements in array"},
      {frontend, R"({"hsl": {"redHue": "25"}})", "invalid type: string \"25\", expected f32"},
      {frontend, R"({"colorGrading": true})",
       "invalid type: boolean `true`, expected struct FrontendColorGrading"},
      {legacy, R"({"displayWidth": 800.0})", "invalid type: floating point `800.0`, expected u32"},
      {legacy, R"({"displayWidth": -1})", "invalid value: integer `-1`, expected u32"},
      {legacy, R"({"displayHeight": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {legacy, R"({"computeHistogram": 1})", "invalid type: integer `1`, expected a boolean"},
      {legacy, R"({"imagePath": null})", "invalid type: null, expected a string"},
      {legacy, R"({"exposure": null})", "invalid type: null, expected f32"},
      {legacy, long_legacy, "invalid length 42, expected fewer elements in array"},
      {legacy, R"({"curves": "x"})", "invalid type: string \"x\", expected struct LegacyCurves"},
      {legacy, R"({"curves": {"rgb": null}})", "invalid type: null, expected a sequence"},
      {legacy, R"({"curves": {"luma": [{"x": 1}]}})", "missing field `y`"},
      {legacy, R"({"curves": {"red": [[1]]}})",
       "invalid length 1, expected struct LegacyCurvePoint with 2 elements"},
      {legacy, R"({"curves": {"red": [[1, 2, "not read"]]}})",
       "invalid length 3, expected fewer elements in array"},
      {legacy, R"({"curves": {"red": [true]}})",
       "invalid type: boolean `true`, expected struct LegacyCurvePoint"},
      {legacy, R"({"hsl": {"reds": null}})", "invalid type: null, expected struct LegacyHslValue"},
      {legacy, R"({"colorGrading": [null]})", "invalid type: null, expected struct LegacyHslValue"},
      {legacy, R"({"colorCalibration": "x"})",
       "invalid type: string \"x\", expected struct LegacyColorCalibration"},
      {legacy, "true", "invalid type: boolean `true`, expected struct LegacyPreviewParams"},
      {mask, R"({"kind": "Brush"})", "unknown variant `Brush`, expected `brush` or `color`"},
      {mask, R"({"kind": {"Color": null}})",
       "unknown variant `Color`, expected `brush` or `color`"},
      {mask, R"({"kind": null})", "invalid type: null, expected string or map"},
      {mask, R"({"kind": {}})", "invalid value: map, expected map with a single key"},
      {mask, R"({"kind": {"brush": null, "color": null}})",
       "invalid value: map, expected map with a single key"},
      {mask, R"({"kind": {"color": 1}})", "invalid type: integer `1`, expected unit"},
      {mask, R"({"opacity": null})", "invalid type: null, expected f32"},
      {mask, R"({"visible": null})", "invalid type: null, expected a boolean"},
      {mask, R"({"strokes": null})", "invalid type: null, expected a sequence"},
      {mask, R"({"visible": 1, "opacity": "x"})", "invalid type: string \"x\", expected f32"},
      {mask, R"({"color": 5})", "invalid type: integer `5`, expected struct ColorPick"},
      {mask, R"({"adjustments": null})", "invalid type: null, expected struct LocalAdjustments"},
      {mask, R"({"strokes": [{"pts": [0.5, null]}]})", "invalid type: null, expected f32"},
      {mask, R"({"strokes": ["x"]})", "invalid type: string \"x\", expected struct BrushStroke"},
      {mask, R"(["", "", "brush", true, false, [], null, {}, 100, 0])",
       "invalid length 10, expected fewer elements in array"},
      {mask, "3", "invalid type: integer `3`, expected struct LocalMask"},
      {frontend, R"({"healing": [{"x": 1, "y": 1, "r": 1, "sx": 1}]})", "missing field `sy`"},
      {frontend, R"({"healing": [{}]})", "missing field `x`"},
      {frontend, R"({"healing": [[1, 2, 3]]})",
       "invalid length 3, expected struct HealSpot with 5 elements"},
      {frontend, R"({"healing": [[1, 2, 3, 4, 5, 6]]})",
       "invalid length 6, expected fewer elements in array"},
      {frontend, R"({"healing": [null]})", "invalid type: null, expected struct HealSpot"},
      {local, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,null,null,0]",
       "invalid length 18, expected fewer elements in array"},
      {local, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1]",
       "invalid type: integer `1`, expected struct LocalCurves"},
      {local, R"({"exposure": "0.5"})", "invalid type: string \"0.5\", expected f32"},
      {local, R"({"curves": {"luma": null}})", "invalid type: null, expected a sequence"},
      {local, R"({"curves": {"luma": [[1, 2, 3]]}})",
       "invalid length 3, expected fewer elements in array"},
      {local, R"({"hsl": {"reds": null}})", "invalid type: null, expected struct HslValue"},
      {local, R"({"hsl": {"reds": [1, 2, 3, 4]}})",
       "invalid length 4, expected fewer elements in array"},
      {local, R"({"tint": "x", "blacks": null})", "invalid type: null, expected f32"},
      {local, "null", "invalid type: null, expected struct LocalAdjustments"},
  };
  for (const auto& c : cases) {
    // The rows share one check, so the trace tells which input failed.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.message);
  }
}

TEST(Records, ExportAdjustmentsAreWrittenWithAllThirtyFourKeys) {
  ExportAdjustments e;
  std::string text;
  write_export_adjustments(e, text);
  const auto o = ordered_json::parse(text);
  // ASSERT stops here on a wrong count, before the text is compared piece by piece.
  ASSERT_EQ(o.size(), 34u);
  // 79 is the length of the expected start, so the two must change together. levels follows masks
  // here, while the frontend record puts it after curves.
  EXPECT_EQ(text.substr(0, 79),
            R"({"healing":[],"wb":null,"tone":null,"toneCurves":null,"masks":[],"levels":null,)");
  const char* end = R"("hsl":null,"curves":null,"colorGrading":null,"colorCalibration":null})";
  // These four keys and the six at the start leave 24 in between.
  EXPECT_EQ(tail(text, end), end);
  // Exposure comes before brightness, unlike in the frontend record, where brightness leads the
  // numbers.
  EXPECT_NE(text.find(R"("exposure":0.0,"brightness":0.0,)"), std::string::npos);

  e.wb = json::parse("[5000, 10]");
  e.exposure = std::numeric_limits<float>::infinity();
  e.contrast = 1.5f;
  e.curves = ExportCurves{{{1, 2}}, {}, {}, {}};
  const auto j = e.to_json();
  EXPECT_EQ(j["wb"].dump(), "[5000,10]");
  // A json number that holds infinity still counts as a number, so this passes only if to_json
  // itself stores a null.
  EXPECT_TRUE(j["exposure"].is_null());
  // 1.5 is exact in both float and double, so the widened value can be compared for equality.
  EXPECT_EQ(j["contrast"].get<double>(), 1.5);
  // The export curves have four lists and no rgb, so the first initializer above is luma.
  EXPECT_EQ(j["curves"].dump(), R"({"luma":[{"x":1.0,"y":2.0}],"red":[],"green":[],"blue":[]})");
}

}  // namespace
}  // namespace zv::gpu
