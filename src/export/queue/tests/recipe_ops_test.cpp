/*
 * Checks how export recipes are stored, read back and changed by settings that come as JSON. The
 * store tests work on the catalogue the fixture provides: they write through exec or
 * create_export_recipe, then read through list_export_recipes or load_export_recipe. They also
 * rely on that catalogue already holding recipe_jpeg_web, which no test here inserts. The last two
 * tests need no database: they parse JSON, lay it over a recipe or build one from it, and compare
 * the result with a table of expectations.
 */
#include "export_fixture.h"
#include "side_reads.h"
#include "zelvio/export/queue/recipes.h"

namespace zv::export_queue::testing {
using namespace export_records;
namespace {

using RecipeStore = ExportTest;

TEST_F(RecipeStore, ListFailsWholeOnAnUnreadableRow) {
  // SQLite keeps text it cannot convert even in a numeric column, so the insert succeeds and the
  // bad quality only shows when the row is read.
  exec("INSERT INTO export_recipes (id, name, quality) VALUES ('bad', 'Bad', 'abc')");
  auto r = list_export_recipes(state);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(r.error().rfind("Row parse error: ", 0), 0u) << r.error();
}

TEST_F(RecipeStore, WatermarkImageStoredRelativeAndResolvedBack) {
  ExportRecipeInput in;
  in.name = "Logo";
  in.watermark_image_path = (root / "logos" / "cabinet.png").string();
  auto inside = create_export_recipe(state, in);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->watermark_image_path, "logos/cabinet.png");
  // The same input is used again, so both recipes are called "Logo"; the second create must still
  // succeed. A path outside root has no relative form and is kept as given.
  in.watermark_image_path = "/elsewhere/logo.png";
  auto outside = create_export_recipe(state, in);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->watermark_image_path, "/elsewhere/logo.png");

  auto loaded = load_export_recipe(db_path(), inside->id);
  ASSERT_TRUE(loaded) << loaded.error();
  // Loading joins the stored relative path to root again, whereas create_export_recipe returned it
  // in its relative form.
  EXPECT_EQ(loaded->watermark_image_path, (root / "logos/cabinet.png").string());
  auto loaded_abs = load_export_recipe(db_path(), outside->id);
  ASSERT_TRUE(loaded_abs);
  EXPECT_EQ(loaded_abs->watermark_image_path, "/elsewhere/logo.png");

  auto unknown = load_export_recipe(db_path(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Recipe non trouvée: Query returned no rows");
}

TEST_F(RecipeStore, LoadingFromAMovedCatalogueCreatesNothing) {
  const fs::path gone = dir / "moved" / "catalog.db";
  // Only the folder is made. SQLite's default open mode would create the missing file there, so
  // the check that it still does not exist proves the load opens without creating.
  fs::create_directories(gone.parent_path());
  auto r = load_export_recipe(gone, "recipe_jpeg_web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur ouverture DB: unable to open database file");
  EXPECT_FALSE(fs::exists(gone));
}

// A run keeps one connection: each of its reads must still see what the catalogue committed
// since, and a catalogue missing at first is found once it is there.
TEST_F(RecipeStore, ARunsConnectionReadsWhatWasCommittedSinceItOpened) {
  SideConnection reads(db_path());
  auto first = load_export_recipe(reads, "recipe_jpeg_web");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->quality.value_or(0), 85);
  // The update does not go through `reads`, so the next load gives 60 only if that connection
  // holds neither an old snapshot nor a cached recipe.
  exec("UPDATE export_recipes SET quality = 60 WHERE id = 'recipe_jpeg_web'");
  auto second = load_export_recipe(reads, "recipe_jpeg_web");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->quality.value_or(0), 60);

  const fs::path later = dir / "later" / "catalog.db";
  // Not even the folder exists yet: building the connection must not fail, and the failed load
  // that follows must not be remembered once the file is there.
  SideConnection waiting(later);
  EXPECT_FALSE(load_export_recipe(waiting, "recipe_jpeg_web"));
  fs::create_directories(later.parent_path());
  // In WAL mode, recent commits may still sit in the -wal file beside the database, so copying the
  // main file alone could lose them. The file is skipped when absent.
  for (const char* part : {"", "-wal"})
    if (fs::exists(db_path().string() + part))
      fs::copy_file(db_path().string() + part, later.string() + part);
  auto found = load_export_recipe(waiting, "recipe_jpeg_web");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "JPEG - Web 2048px");
}

TEST(WatermarkOverride, LaidOverARecipe) {
  ExportRecipe base = default_export_recipe("R");
  base.watermark_type = WatermarkType::text;
  base.watermark_text = "Cabinet";
  base.watermark_position = WatermarkPosition::top_left;
  base.watermark_opacity = 30;
  // The base has both a named position and a free place, so the cases can show which of them an
  // override drops.
  base.watermark_place = std::make_pair(0.5f, 0.5f);
  struct Case {
    const char* input;
    std::function<void(ExportRecipe&)> expect;  // applied to the base to give the expectation
  };
  const std::vector<Case> cases = {
      {R"({"enabled":false,"type":"image","opacity":90})",
       [](auto& r) { r.watermark_type = WatermarkType::none; }},
      {R"({"enabled":true,"type":"TEXT"})",
       [](auto& r) {
         // "TEXT" in capitals is not accepted as text and gives none. Being enabled without x and
         // y also clears the base's place, which the disabled override above leaves alone.
         r.watermark_type = WatermarkType::none;
         r.watermark_place.reset();
       }},
      {R"({"enabled":true,"type":"text","text":"Dr X","fontSize":40,"position":"centre"})",
       [](auto& r) {
         r.watermark_text = "Dr X";
         r.watermark_font_size = 40;
         // An unrecognised position falls back to bottom_right, not to the base's top_left.
         r.watermark_position = WatermarkPosition::bottom_right;
         r.watermark_place.reset();
       }},
      {R"({"enabled":true,"type":"image","imagePath":"/l.png","scale":50,"x":0.2})",
       [](auto& r) {
         r.watermark_type = WatermarkType::image;
         r.watermark_image_path = "/l.png";
         r.watermark_scale = 50;
         // x without y makes no place, so the base's 0.5, 0.5 is cleared and 0.2 is not used.
         r.watermark_place.reset();
       }},
      {R"({"enabled":true,"type":"text","x":1.7,"y":-0.2,"opacity":80})",
       [](auto& r) {
         // Coordinates are clamped to 0..1: 1.7 becomes 1 and -0.2 becomes 0.
         r.watermark_place = std::make_pair(1.0f, 0.0f);
         r.watermark_opacity = 80;
       }},
  };
  for (const auto& c : cases) {
    auto wm = WatermarkOverride::from_json(json::parse(c.input));
    ASSERT_TRUE(wm) << c.input << ": " << wm.error();
    // Both start from the same base, so a case lists only what changes, and any other difference
    // between the recipes fails it.
    ExportRecipe got = base, want = base;
    apply_watermark_override(got, *wm);
    c.expect(want);
    EXPECT_EQ(got, want) << c.input;
  }
}

TEST(AdHocRecipe, FromFileSettings) {
  struct Case {
    const char* input;
    const char* name;
    std::int32_t quality;
    ScaleMode mode;
    std::optional<std::int32_t> value, height;
    ExportFormat format;
  };
  // Quality is clamped to 1..100 (0 gives 1, 250 gives 100) and is 92 when absent. A blank name
  // becomes "Export". fit_box needs both sides: with 1000 alone the mode drops to none, though the
  // value stays. A width of 0 loses both mode and value, and "Original" with a capital falls back
  // to jpeg.
  const std::vector<Case> cases = {
      {R"({})", "Export", 92, ScaleMode::none, {}, {}, ExportFormat::jpeg},
      {R"({"name":"   ","quality":0})", "Export", 1, ScaleMode::none, {}, {}, ExportFormat::jpeg},
      {R"({"name":" Web ","quality":250,"scaleMode":"long_edge","scaleValue":2048})",
       "Web",
       100,
       ScaleMode::long_edge,
       2048,
       {},
       ExportFormat::jpeg},
      {R"({"scaleMode":"fit_box","scaleValue":1000})",
       "Export",
       92,
       ScaleMode::none,
       1000,
       {},
       ExportFormat::jpeg},
      {R"({"scaleMode":"fit_box","scaleValue":1000,"scaleHeight":800,"format":"original"})",
       "Export", 92, ScaleMode::fit_box, 1000, 800, ExportFormat::original},
      {R"({"scaleMode":"fixed_width","scaleValue":0,"format":"Original"})",
       "Export",
       92,
       ScaleMode::none,
       {},
       {},
       ExportFormat::jpeg},
  };
  for (const auto& c : cases) {
    auto s = ExportFileSettings::from_json(json::parse(c.input));
    ASSERT_TRUE(s) << c.input;
    const ExportRecipe r = recipe_from_file_settings(*s);
    EXPECT_EQ(r.id, "settings");
    EXPECT_EQ(r.name, c.name) << c.input;
    EXPECT_EQ(r.quality, c.quality) << c.input;
    EXPECT_EQ(r.scale_mode, c.mode) << c.input;
    EXPECT_EQ(r.scale_value, c.value) << c.input;
    EXPECT_EQ(r.scale_height, c.height) << c.input;
    EXPECT_EQ(r.format, c.format) << c.input;
    EXPECT_TRUE(r.no_upscale);
    EXPECT_EQ(r.sharpen_amount, 0);
    EXPECT_EQ(r.watermark_type, WatermarkType::none);
  }
  // The cases above leave noUpscale out and get true, so only an explicit false turns it off.
  auto off = ExportFileSettings::from_json(json::parse(R"({"noUpscale":false})"));
  EXPECT_FALSE(recipe_from_file_settings(*off).no_upscale);
}

}  // namespace
}  // namespace zv::export_queue::testing
