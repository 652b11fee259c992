/*
 * Replays hand-written history rows through the two loaders and checks the state they fold to.
 * Each case rewrites the history of one photo in an in-memory catalogue, moves the photo's cursor,
 * loads, and runs its own check on the result. Because the rows are numbered from 0 in the order
 * given, a case's cursor is the index of the last row that counts. Several cases put unusable rows
 * after good ones to show that the earlier value survives.
 */
#include "zelvio/catalog/progressive_thumbnails/thumbnail_replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/gpu/model/adjustments.h"

namespace zv::progressive_thumbnails {

using geometry_model::CropData;
namespace {

// One history entry; a path of std::nullopt is stored as SQL NULL, which the loaders must accept
// for types that need no path.
struct HistoryRow {
  const char* type;
  std::optional<std::string> path;
  std::string value;
};

// A catalogue with the real schema, in memory; one photo "a" with the rows given.
class ReplayTest : public ::testing::Test {
 protected:
  // Builds a new database for each test. Foreign keys are enforced, so the patient and the session
  // have to exist before the photo that hangs from them.
  void SetUp() override {
    auto db = sql::Db::open(":memory:");
    ASSERT_TRUE(db) << db.error();
    conn.emplace(std::move(*db));
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(catalog::run_migrations(*conn, {}));
    ASSERT_TRUE(
        conn->exec("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"
                   "INSERT INTO sessions (id, patient_id, title) VALUES ('s', 'p', 'T');"
                   "INSERT INTO photos (id, session_id, width, height) "
                   "VALUES ('a', 's', 400, 300)"));
  }
  // Replaces the whole history, so the cases of one test can share a database without seeing each
  // other's rows. The cursor is inclusive: with three rows, 0 applies the first alone, 2 applies
  // all three and -1 applies none.
  void history(const std::vector<HistoryRow>& rows, std::int64_t cursor) {
    ASSERT_TRUE(conn->execute("DELETE FROM photo_adjustments_history"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The index becomes the sequence, which is what the loaders sort and filter on; the
      // timestamp plays no part in the replay.
      auto r = conn->execute(
          "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
          "parameter_value, sequence, edit_type, edit_category) "
          "VALUES ('a', datetime('now'), ?, ?, ?, ?, 'adjustment')",
          {rows[i].path, rows[i].value, std::int64_t(i), std::string(rows[i].type)});
      ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(conn->execute("UPDATE photos SET current_sequence = ? WHERE id = 'a'", {cursor}));
  }
  // Optional because the connection is opened in SetUp, where a failure can be reported as a test
  // failure, and not in a constructor.
  std::optional<sql::Db> conn;
};

TEST_F(ReplayTest, TransformsUpToTheCursor) {
  struct Case {
    const char* what;
    std::vector<HistoryRow> rows;
    std::int64_t cursor;
    std::function<void(const ThumbnailTransforms&)> check;
  };
  const std::string crop = R"({"x":10,"y":20,"width":300,"height":200,"rotationAngle":2.5})";
  const Case cases[] = {
      {"no history",
       {},
       -1,
       [](const ThumbnailTransforms& t) {
         EXPECT_EQ(t.rotation, 0);
         EXPECT_FALSE(t.flip_h || t.flip_v || t.crop || t.crop_edit_type);
         EXPECT_EQ(t.orientation_quarter_turns, 0);
       }},
      {"plain and JSON rotations alike",
       {{"rotation", "rotation", "12.5"},
        {"rotation", "rotation", R"({"rotation": 7})"},
        {"rotation", "rotation", "nonsense"}},
       2,
       [](const ThumbnailTransforms& t) { EXPECT_EQ(t.rotation, 7); }},
      {"rows past the cursor are not applied",
       {{"rotation", "rotation", "12.5"}, {"rotation", "rotation", "30"}},
       0,
       [](const ThumbnailTransforms& t) { EXPECT_EQ(t.rotation, 12.5); }},
      {"flips member by member",
       {{"flip", std::nullopt, R"({"flipH": true})"},
        {"flip", std::nullopt, R"({"flipV": true})"},
        {"flip", std::nullopt, R"({"flipH": "yes"})"}},
       2,
       [](const ThumbnailTransforms& t) {
         // The second row names flipV alone, so flipH stays true; the third holds a string where a
         // boolean is needed and is passed over.
         EXPECT_TRUE(t.flip_h);
         EXPECT_TRUE(t.flip_v);
       }},
      {"double-encoded straighten crop",
       {{"straighten", "straighten", json(crop).dump()}},
       0,
       [](const ThumbnailTransforms& t) {
         // A fatal assertion, since the next line dereferences the crop.
         ASSERT_TRUE(t.crop);
         // The stored value is a JSON string whose content is the crop object, so it has to be
         // parsed twice to reach these numbers.
         EXPECT_EQ(*t.crop, (CropData{10, 20, 300, 200, 2.5f, false}));
         EXPECT_EQ(t.crop_edit_type, "straighten");
       }},
      {"an unreadable crop keeps the previous one",
       {{"crop", "crop", crop}, {"crop", "crop", R"({"x": 1})"}, {"crop", "crop", "not json"}},
       2,
       [](const ThumbnailTransforms& t) {
         ASSERT_TRUE(t.crop);
         // The two later rows fail, one for its missing members and one as invalid JSON, and
         // neither clears the crop already read.
         EXPECT_EQ(t.crop->x, 10);
       }},
      {"quarter turns from JSON, modulo 4",
       {{"orientation", std::nullopt, R"({"quarterTurns": 5})"}},
       0,
       [](const ThumbnailTransforms& t) { EXPECT_EQ(t.orientation_quarter_turns, 1); }},
      {"quarter turns as plain text; a bare JSON number and a negative count change nothing",
       {{"orientation", std::nullopt, R"({"quarterTurns": 1})"},
        {"orientation", std::nullopt, "+3"},
        {"orientation", std::nullopt, "2"},
        {"orientation", std::nullopt, R"({"quarterTurns": -1})"}},
       3,
       [](const ThumbnailTransforms& t) { EXPECT_EQ(t.orientation_quarter_turns, 3); }},
      {"orientation90 rows are in the pixels already",
       {{"orientation90", std::nullopt, R"({"direction": "right"})"}},
       0,
       [](const ThumbnailTransforms& t) {
         // The loader's query does not select this edit type, so the row is never folded.
         EXPECT_EQ(t.orientation_quarter_turns, 0);
         EXPECT_EQ(t.rotation, 0);
       }},
      {"reset restores its transforms and drops the crop",
       {{"crop", "crop", crop},
        {"flip", std::nullopt, R"({"flipV": true})"},
        {"orientation", std::nullopt, R"({"quarterTurns": 2})"},
        {"reset", "reset_all", R"({"transforms": {"rotation": 4, "flipH": true}})"},
        {"reset", "reset_all", R"({"adjustments": {}})"}},
       4,
       [](const ThumbnailTransforms& t) {
         // The values come from the first reset, at index 3; the second has no transforms member
         // and leaves them alone.
         EXPECT_EQ(t.rotation, 4);
         EXPECT_TRUE(t.flip_h);
         EXPECT_FALSE(t.flip_v);
         // The reset names no quarter turns, so the 2 from the earlier row falls back to 0 and is
         // not carried over.
         EXPECT_EQ(t.orientation_quarter_turns, 0);
         EXPECT_FALSE(t.crop);
         EXPECT_FALSE(t.crop_edit_type);
       }},
  };
  // All the cases run against the same connection; the trace names the failing one, as the checks
  // themselves are anonymous lambdas.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    history(c.rows, c.cursor);
    c.check(load_thumbnail_transforms(*conn, "a"));
  }
  // No photo and no history row has this id, so the default transforms come back and no error is
  // raised.
  EXPECT_EQ(load_thumbnail_transforms(*conn, "unknown").rotation, 0);
}

TEST_F(ReplayTest, AdjustmentsPathsAliasesLevelsAndResets) {
  struct Case {
    const char* what;
    std::vector<HistoryRow> rows;
    std::int64_t cursor;
    std::function<void(const gpu::FrontendAdjustments&)> check;
  };
  const Case cases[] = {
      {"scalars and their aliases",
       {{"adjustment", "exposure", "0.5"},
        {"adjustment", "whitePoint", "12"},
        {"adjustment", "vignetteAmount", "-30"},
        {"adjustment", "texture", "9"},
        {"adjustment", "foo", "1"},
        {"adjustment", std::nullopt, "1"},
        {"adjustment", "contrast", "\"high\""}},
       6,
       [](const gpu::FrontendAdjustments& a) {
         EXPECT_EQ(a.exposure, 0.5f);
         // whitePoint is an alias that writes the whites field.
         EXPECT_EQ(a.whites, 12);
         // The history's vignetteAmount is a percentage: -30 is stored as -0.3.
         EXPECT_FLOAT_EQ(a.vignette_intensity, -0.3f);
         // The value is valid JSON but a string, so the slider keeps its default. The unknown
         // path, the ignored texture and the row without a path leave no mark either.
         EXPECT_EQ(a.contrast, 0);
       }},
      // The history's vignette is in percent, as the export reads it, a preset's too; the
      // frontend key's own value is already the fraction.
      {"vignette percentages become fractions",
       {{"adjustment", "vignetteSize", "40"},
        {"adjustment", "vignetteRoundness", "-20"},
        {"adjustment", "vignetteIntensity", "-0.25"},
        {"preset", std::nullopt, R"({"vignetteFeather": 150})"}},
       3,
       [](const gpu::FrontendAdjustments& a) {
         EXPECT_FLOAT_EQ(a.vignette_midpoint, 0.4f);
         EXPECT_FLOAT_EQ(a.vignette_roundness, -0.2f);
         // Unlike its neighbours this key is taken as it stands, so -0.25 is not divided again.
         EXPECT_FLOAT_EQ(a.vignette_intensity, -0.25f);
         // The preset goes through the same table as single adjustments, and 150 becomes 1.5 with
         // no clamp at 1.
         EXPECT_FLOAT_EQ(a.vignette_feather, 1.5f);
       }},
      // A grain size of 0 is the export's default size; without grain it is left at 0.
      {"grain without a size",
       {{"adjustment", "grainAmount", "30"}},
       0,
       [](const gpu::FrontendAdjustments& a) { EXPECT_EQ(a.grain_size, 50); }},
      {"grain of its own size",
       {{"adjustment", "grainSize", "25"}, {"adjustment", "grainAmount", "30"}},
       1,
       [](const gpu::FrontendAdjustments& a) { EXPECT_EQ(a.grain_size, 25); }},
      {"no grain",
       {{"adjustment", "grainAmount", "0"}},
       0,
       [](const gpu::FrontendAdjustments& a) { EXPECT_EQ(a.grain_size, 0); }},
      // Colour grading by the frontend record's keys and by the export's paths.
      {"hsl colours and aliases, colour grading by either name",
       {{"adjustment", "hsl.cyans.hue", "10"},
        {"adjustment", "hsl.aqua.saturation", "20"},
        {"adjustment", "hsl.reds", "30"},
        {"adjustment", "hsl.reds.luminance.extra", "5"},
        {"adjustment", "colorGrading.shadowsHue", "10"},
        {"adjustment", "colorGrading.midtones.saturation", "20"},
        {"adjustment", "colorGrading.highlights.luminance", "-30"},
        {"adjustment", "colorGrading.blending", "40"},
        {"adjustment", "colorGrading.midtones.Hue", "50"},
        {"adjustment", "colorGrading.midtones.hue.x", "60"}},
       9,
       [](const gpu::FrontendAdjustments& a) {
         ASSERT_TRUE(a.hsl);
         EXPECT_EQ(a.hsl->cyan_hue, 10);
         // aqua and cyans name one slot, so hue and saturation given under different names meet in
         // the same colour.
         EXPECT_EQ(a.hsl->cyan_saturation, 20);
         // "hsl.reds" has no property after the colour, so its 30 goes nowhere.
         EXPECT_EQ(a.hsl->red_hue, 0);
         // The property ends at the next dot, so the trailing "extra" is dropped and the 5 still
         // lands.
         EXPECT_EQ(a.hsl->red_luminance, 5);
         ASSERT_TRUE(a.color_grading);
         EXPECT_EQ(a.color_grading->shadows_hue, 10);
         EXPECT_EQ(a.color_grading->midtones_saturation, 20);
         EXPECT_EQ(a.color_grading->highlights_luminance, -30);
         EXPECT_EQ(a.color_grading->blending, 40);
         // Colour grading is stricter than HSL: "midtones.Hue" has the wrong case and
         // "midtones.hue.x" has a tail, so neither 50 nor 60 is applied.
         EXPECT_EQ(a.color_grading->midtones_hue, 0);
       }},
      {"levels scaled and clamped, up to the cursor",
       {{"adjustment", "levels.rgb.inBlack", "25.5"},
        {"adjustment", "levels.red.inGamma", "99"},
        {"adjustment", "levels.rgb.inBlack", "0"}},
       1,
       [](const gpu::FrontendAdjustments& a) {
         ASSERT_TRUE(a.levels);
         // Black points are stored on a 0 to 255 scale: 25.5 becomes 0.1. The third row would put
         // it back to 0 but lies past the cursor.
         EXPECT_FLOAT_EQ(a.levels->rgb.in_black, 0.1f);
         EXPECT_TRUE(a.levels->rgb.enabled);
         // The 99 is clamped to 16.
         EXPECT_EQ(a.levels->red.in_gamma, 16);
       }},
      {"levels field back to its default clears the flag",
       {{"adjustment", "levels.rgb.inBlack", "25.5"}, {"adjustment", "levels.rgb.inBlack", "0"}},
       1,
       [](const gpu::FrontendAdjustments& a) { EXPECT_FALSE(a.levels->rgb.enabled); }},
      {"groups held verbatim and dropped by null",
       {{"adjustment", "wb", "[5000, 3]"},
        {"adjustment", "tone", R"({"a":1})"},
        {"adjustment", "tone", "null"},
        {"adjustment", "curves.luma", "[[0,0],[255,200]]"},
        {"adjustment", "curves.luma", "\"x\""},
        {"adjustment", "masks", "42"},
        {"adjustment", "colorGrading.balance", "7"}},
       6,
       [](const gpu::FrontendAdjustments& a) {
         // The group is compared as JSON because it is kept without being interpreted.
         EXPECT_EQ(a.wb, json::parse("[5000, 3]"));
         // The null row removes the group that the row before it had set.
         EXPECT_FALSE(a.tone);
         ASSERT_TRUE(a.curves);
         // The later string value is no list of points, so the two points read first stay.
         ASSERT_EQ(a.curves->luma.size(), 2u);
         EXPECT_EQ(a.curves->luma[1].y, 200);
         // A masks value that is not a list reads as an empty list.
         EXPECT_TRUE(a.masks.empty());
         ASSERT_TRUE(a.color_grading);
         EXPECT_EQ(a.color_grading->balance, 7);
       }},
      {"a preset with temperature but no wb drops wb first",
       {{"adjustment", "wb", "[5000, 3]"},
        {"adjustment", "tone", R"({"a":1})"},
        {"preset", std::nullopt, R"({"temperature": 12, "hsl": {"reds": {"hue": 10}}})"}},
       2,
       [](const gpu::FrontendAdjustments& a) {
         // The preset brings a temperature without a wb of its own, which clears the earlier wb.
         EXPECT_FALSE(a.wb);
         // None of the preset's keys is one that clears tone, so it is kept.
         EXPECT_TRUE(a.tone);
         EXPECT_EQ(a.temperature, 12);
         // The nested preset object is flattened to the path "hsl.reds.hue" before it is applied.
         EXPECT_EQ(a.hsl->red_hue, 10);
       }},
      {"a reset row discards what came before",
       {{"adjustment", "exposure", "2"},
        {"preset", std::nullopt, R"({"contrast": 5})"},
        {"reset", "reset_all", "{}"},
        {"adjustment", "shadows", "4"}},
       3,
       [](const gpu::FrontendAdjustments& a) {
         // Comparing whole records shows that neither the exposure nor the preset's contrast left
         // a trace, which checking a few fields would not.
         gpu::FrontendAdjustments expected;
         expected.shadows = 4;
         EXPECT_EQ(a, expected);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    history(c.rows, c.cursor);
    c.check(load_thumbnail_adjustments(*conn, "a"));
  }
}

}  // namespace
}  // namespace zv::progressive_thumbnails
