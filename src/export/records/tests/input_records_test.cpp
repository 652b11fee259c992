/*
 * Pins down how the export job's JSON is read and how some of its parts are written back. The
 * first tests feed literal JSON to ExportStartInput::from_json and check defaults, exact error
 * texts and nested records. The later ones check which texts collect_photo_texts picks for a
 * photo, and the exact strings produced by to_json.
 */
#include <gtest/gtest.h>

#include "zelvio/export/records/records.h"

namespace zv::export_records {
namespace {

// json::parse throws on malformed text, so a typo in a literal shows up as an exception and not as
// a refused record.
Result<ExportStartInput> read(const char* text) {
  return ExportStartInput::from_json(json::parse(text));
}

TEST(ExportStartInput, MinimalJobHasEveryDefault) {
  auto r = read(R"({"photoIds":[],"outputFolder":""})");
  ASSERT_TRUE(r.ok()) << r.error();
  // A default-constructed record is the reference, so a changed default in the struct moves both
  // sides of the comparison together. The empty outputFolder is accepted: the field must be
  // present, but its content is not judged.
  ExportStartInput expected;
  EXPECT_EQ(*r, expected);
  // Null is the same as absent for the optional parts.
  auto nulls = read(R"({"photoIds":[],"outputFolder":"","settings":null,"watermark":null,
    "sendToDevice":null,"imageTexts":null,"anonymize":null,"drawings":null,
    "namingTemplate":null,"existingFiles":null,"anonymizeStrength":null,"unknown":{"a":1}})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  // The unknown key is ignored too, or this comparison would not be reached.
  EXPECT_EQ(*nulls, expected);
  // Positional form: trailing fields may be left out.
  auto positional = read(R"([["a"], [], null, "/o"])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->photo_ids, std::vector<std::string>{"a"});
  // The fourth element lands in output_folder. Stopping there is allowed because the remaining
  // fields have defaults, while a one-element array, refused in the next test, ends before this
  // required field.
  EXPECT_EQ(positional->output_folder, "/o");
}

TEST(ExportStartInput, RefusalsNameTheFault) {
  // Messages are compared in full, so their wording is part of what is tested. Null is fine for an
  // optional part but refused for a list or boolean that merely has a default, such as recipeIds
  // or numbering. A whole number written as 90.0 is still a floating point value, and 2147483648
  // is one above the largest i32, so it is a bad value and not a bad type.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"outputFolder":"/x"})", "missing field `photoIds`"},
      {R"({"photoIds":[]})", "missing field `outputFolder`"},
      {R"({"photoIds":[],"outputFolder":"","recipeIds":null})",
       "invalid type: null, expected a sequence"},
      {R"({"photoIds":[],"outputFolder":"","numbering":null})",
       "invalid type: null, expected a boolean"},
      {R"({"photoIds":[1],"outputFolder":""})", "invalid type: integer `1`, expected a string"},
      {R"({"photoIds":[],"outputFolder":"","settings":{"quality":90.0}})",
       "invalid type: floating point `90.0`, expected i32"},
      {R"({"photoIds":[],"outputFolder":"","settings":{"quality":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"photoIds":[],"outputFolder":"","settings":{"noUpscale":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"photoIds":[],"outputFolder":"","anonymizeStrength":"0.5"})",
       "invalid type: string \"0.5\", expected f32"},
      {R"({"photoIds":[],"outputFolder":"","watermark":{"type":"text"}})",
       "missing field `enabled`"},
      {R"({"photoIds":[],"outputFolder":"","watermark":{"enabled":true,"type":null}})",
       "invalid type: null, expected a string"},
      {R"({"photoIds":[],"outputFolder":"","sendToDevice":{"deviceId":"d"}})",
       "missing field `batchId`"},
      {R"({"photoIds":[],"outputFolder":"","anonymize":[{"photoId":"p","manualRegions":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"photoIds":[],"outputFolder":"","anonymize":[{"photoId":"p","eyeRegions":[{"x":0,"y":0,"w":1}]}]})",
       "missing field `h`"},
      {R"({"photoIds":[],"outputFolder":"","anonymize":[{"photoId":"p","eyeRegions":[{"x":0,"y":0,"w":1,"h":null}]}]})",
       "invalid type: null, expected f32"},
      {R"({"photoIds":[],"outputFolder":"","imageTexts":{"photos":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"photoIds":[],"outputFolder":"","imageTexts":{"patient":{"x":null}}})",
       "invalid type: null, expected f32"},
      {R"({"photoIds":[],"outputFolder":"","imageTexts":{"photos":[{"caption":"c"}]}})",
       "missing field `photoId`"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{}]})", "missing field `photoId`"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{"photoId":"p"}]})",
       "missing field `shapes`"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{"photoId":"p","shapes":[{"kind":"polyline","points":[]}]}]})",
       "missing field `width`"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{"photoId":"p","shapes":[{"width":1}]}]})",
       "missing field `kind`"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{"photoId":"p","shapes":[{"kind":"circle","width":1,"points":null}]}]})",
       "invalid type: null, expected a sequence"},
      {R"({"photoIds":[],"outputFolder":"","drawings":[{"photoId":"p","shapes":[{"kind":"circle","width":1,"points":[{"y":1}]}]}]})",
       "missing field `x`"},
      {R"([["a"]])", "invalid length 1, expected struct ExportStartInput with 13 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct ExportStartInput"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    // An accepted case ends the test because there would be no error to compare; a wrong message
    // only marks its own case.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ExportStartInput, NestedRecordsAndTheirDefaults) {
  auto r = read(R"({"photoIds":["a","b"],"recipeIds":["r"],"outputFolder":"/o",
    "settings":{},"numbering":true,"anonymizeStrength":2,
    "watermark":{"enabled":true,"type":"image","x":0.5},
    "anonymize":[{"photoId":"a"},{"photoId":"b","anonymize":true,"eyeRegions":[]}],
    "imageTexts":{"patient":{},"caption":{},"photos":[{"photoId":"a"}]},
    "drawings":[{"photoId":"a","shapes":[{"kind":"circle","center":[0.5,0.5],"width":0.01},
                                          {"kind":"blob","width":0,"center":null}]}],
    "sendToDevice":{"deviceId":"d","batchId":"b"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->settings);
  // An empty settings object is enough to get no_upscale as true. This default differs from the
  // one in ExportRecipe, which is false.
  EXPECT_TRUE(r->settings->no_upscale);
  EXPECT_FALSE(r->settings->quality);
  // An integer is accepted for a float field, and the 2 arrives unchanged.
  EXPECT_EQ(r->anonymize_strength, 2.0f);
  ASSERT_TRUE(r->watermark);
  EXPECT_EQ(r->watermark->type, "image");
  EXPECT_EQ(r->watermark->x, 0.5f);
  // x and y are independent: giving x alone leaves y empty.
  EXPECT_FALSE(r->watermark->y);
  ASSERT_EQ(r->anonymize->size(), 2u);
  EXPECT_FALSE((*r->anonymize)[0].anonymize);
  // A missing list and an empty list stay distinct: the first entry has no eye_regions, the second
  // has a list with nothing in it.
  EXPECT_FALSE((*r->anonymize)[0].eye_regions);
  EXPECT_TRUE((*r->anonymize)[1].eye_regions && (*r->anonymize)[1].eye_regions->empty());
  // An empty patient style is complete.
  const PatientTextStyle& p = *r->image_texts->patient;
  EXPECT_EQ(p, PatientTextStyle{});
  EXPECT_EQ(p.x, 0.03f);
  EXPECT_EQ(p.h, 0.12f);
  EXPECT_EQ(p.font_size, 0.07f);
  EXPECT_FALSE(p.band);
  EXPECT_FALSE(p.align);
  // The caption style has its own defaults; its font size is 0.06 where the patient style has
  // 0.07.
  EXPECT_EQ(r->image_texts->caption->font_size, 0.06f);
  EXPECT_EQ(r->image_texts->caption->background, "#000000");
  const auto& shapes = (*r->drawings)[0].shapes;
  ASSERT_EQ(shapes.size(), 2u);
  // A circle without a radius is accepted and reads as 0.
  EXPECT_EQ(shapes[0].radius, 0.0f);
  ASSERT_TRUE(shapes[0].center);
  EXPECT_EQ(shapes[0].center->x, 0.5f);  // positional point
  // The second shape has an unknown kind, zero width and a null center, and is still read. The
  // reader checks types and required keys, not whether a shape makes sense.
  EXPECT_EQ(shapes[1].color, "");
  EXPECT_FALSE(shapes[1].center);
  EXPECT_EQ(r->send_to_device->batch_id, "b");
}

TEST(PhotoTexts, CollectedTrimmedAndOnlyWithTheirStyle) {
  auto texts = ImageTextsInput::from_json(json::parse(R"({"patient":{"band":true},
    "photos":[{"photoId":"a","patientName":"  Anne Martin \t","caption":"vue"},
              {"photoId":"a","patientName":"second entry ignored"},
              {"photoId":"b","patientName":"   "},
              {"photoId":"c"}]})"));
  ASSERT_TRUE(texts.ok()) << texts.error();
  // Photo "a" has two entries and the first one wins. Its trailing \t is a JSON escape, so a real
  // tab is trimmed along with the spaces.
  auto a = collect_photo_texts(*texts, "a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->patient);
  EXPECT_EQ(a->patient->text, "Anne Martin");
  EXPECT_TRUE(a->patient->style.band);
  EXPECT_FALSE(a->caption);                        // no caption style
  EXPECT_FALSE(collect_photo_texts(*texts, "b"));  // blank text
  // This entry exists but carries no text; the next id has no entry. Both give an empty result.
  EXPECT_FALSE(collect_photo_texts(*texts, "c"));
  EXPECT_FALSE(collect_photo_texts(*texts, "z"));
  // Only "photos": nothing is drawn.
  auto bare =
      ImageTextsInput::from_json(json::parse(R"({"photos":[{"photoId":"a","caption":"x"}]})"));
  // The caption text is there, but without a caption style there is nothing to collect.
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(collect_photo_texts(*bare, "a"));
}

TEST(WrittenForms, TransformsAndAnonymisation) {
  ExportTransforms t;
  // Comparing the dumped string fixes key order and number spelling as well as values: rotation is
  // a floating 0.0, while the quarter turns are an integer 0.
  EXPECT_EQ(
      t.to_json().dump(),
      R"({"rotation":0.0,"flipH":false,"flipV":false,"crop":null,"orientationQuarterTurns":0,)"
      R"("sourceIsRaw":false,"exifOrientation":0,"colorSource":null})");
  t.crop = ExportCropRect{1.5f, 2, 100, 50.25f, 0.5, true};
  t.color_source = "/raw/a.CR3";
  // The whole number 2 must come out as 2.0, so a float field keeps one JSON type whatever its
  // value.
  EXPECT_EQ(
      t.to_json()["crop"].dump(),
      R"({"x":1.5,"y":2.0,"width":100.0,"height":50.25,"rotationAngle":0.5,"padOutside":true})");
  ExportAnonymize a;
  // These floats must be written as 0.1 and not as their widened double values, such as
  // 0.10000000149011612. The regions left unset appear as null, so the key is still there.
  a.manual_regions = {NormRect{0.1f, 0.2f, 0.3f, 0.4f}};
  a.strength = 1;
  EXPECT_EQ(
      a.to_json().dump(),
      R"({"regions":null,"manualRegions":[{"x":0.1,"y":0.2,"w":0.3,"h":0.4}],"strength":1.0})");
}

}  // namespace
}  // namespace zv::export_records
