/*
 * Checks how export recipes are read from stored rows, written as JSON, accepted as input and
 * created with defaults. Row tests go through read_with, which builds a new in-memory database,
 * inserts one row with a single column under test and reads it back with export_recipe_from_row.
 * The other tests call the JSON and factory functions directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "zelvio/export/records/records.h"

namespace zv::export_records {
namespace {

// The stored columns without the table's constraints, so rows written "by other means" (NULL
// formats, foreign types) can be read back.
sql::Db recipe_db() {
  // Each :memory: connection is its own empty database, so no row is carried over from one case to
  // the next.
  auto db = sql::Db::open(":memory:");
  EXPECT_TRUE(db.ok());
  // The columns have no declared type, so SQLite applies no numeric or text conversion: '85' stays
  // text and 85.5 stays a real. With an INTEGER column, '85' would be stored as 85 and the
  // wrong-type cases would no longer test anything.
  auto st = db->exec(
      "CREATE TABLE export_recipes (id, name, description, format, quality, scale_mode, "
      "scale_value, sharpen_amount, watermark_type, watermark_text, watermark_font_size, "
      "watermark_position, watermark_opacity, watermark_image_path, watermark_scale, "
      "include_metadata, strip_gps, naming_template, is_builtin, is_enabled, sort_order, "
      "created_at, updated_at)");
  EXPECT_TRUE(st.ok()) << st.error();
  return std::move(db).value();
}

// Inserts a row holding only id, name and format 'jpeg' plus the given column = SQL literal.
Result<ExportRecipe> read_with(const std::string& column, const std::string& literal) {
  auto db = recipe_db();
  // A valid format is part of the base row because a NULL there fails the whole read and would
  // hide the column under test.
  std::string cols = "id, name, format", vals = "'r1', 'R', 'jpeg'";
  // format is already in the base list, so its value is replaced; adding it again would name the
  // column twice.
  if (column == "format") {
    cols = "id, name, format";
    vals = "'r1', 'R', " + literal;
  } else if (!column.empty()) {
    cols += ", " + column;
    // The literal is pasted in as SQL, so callers write their own quotes: "'85'" is text, "85" an
    // integer, "X'00'" a blob.
    vals += ", " + literal;
  }
  auto ins = db.execute("INSERT INTO export_recipes (" + cols + ") VALUES (" + vals + ")");
  EXPECT_TRUE(ins.ok()) << ins.error();
  // Selecting with kRecipeColumns fixes the column order, which export_recipe_from_row relies on
  // because it reads by index.
  return db.query_row(std::string("SELECT ") + kRecipeColumns + " FROM export_recipes", {},
                      [](const sql::Row& r) { return export_recipe_from_row(r); });
}

TEST(RecipeRow, StoredValuesReadByTheirRules) {
  struct Case {
    const char* column;
    const char* literal;
    std::function<bool(const ExportRecipe&)> check;
  };
  // The near misses matter most here. 'FIT_BOX', 'fitbox', 'centre' and 'Text' must fall back
  // instead of matching loosely. A flag holding 2 is false, even where NULL would mean true, as in
  // include_metadata and is_enabled.
  const std::vector<Case> cases = {
      {"scale_mode", "'FIT_BOX'", [](auto& r) { return r.scale_mode == ScaleMode::none; }},
      {"scale_mode", "'fitbox'", [](auto& r) { return r.scale_mode == ScaleMode::none; }},
      {"scale_mode", "'fit_box'", [](auto& r) { return r.scale_mode == ScaleMode::fit_box; }},
      {"scale_mode", "NULL", [](auto& r) { return r.scale_mode == ScaleMode::none; }},
      {"watermark_position", "'centre'",
       [](auto& r) { return r.watermark_position == WatermarkPosition::bottom_right; }},
      {"watermark_position", "'middle_right'",
       [](auto& r) { return r.watermark_position == WatermarkPosition::middle_right; }},
      {"watermark_position", "NULL",
       [](auto& r) { return r.watermark_position == WatermarkPosition::bottom_right; }},
      {"watermark_type", "'Text'", [](auto& r) { return r.watermark_type == WatermarkType::none; }},
      {"watermark_type", "'image'",
       [](auto& r) { return r.watermark_type == WatermarkType::image; }},
      {"include_metadata", "2", [](auto& r) { return !r.include_metadata; }},
      {"include_metadata", "NULL", [](auto& r) { return r.include_metadata; }},
      {"is_enabled", "2", [](auto& r) { return !r.is_enabled; }},
      {"is_enabled", "NULL", [](auto& r) { return r.is_enabled; }},
      {"strip_gps", "2", [](auto& r) { return !r.strip_gps; }},
      {"strip_gps", "1", [](auto& r) { return r.strip_gps; }},
      {"is_builtin", "NULL", [](auto& r) { return !r.is_builtin; }},
      {"is_builtin", "2", [](auto& r) { return !r.is_builtin; }},
      {"format", "'png'", [](auto& r) { return r.format == ExportFormat::jpeg; }},
      {"format", "'original'", [](auto& r) { return r.format == ExportFormat::original; }},
      {"quality", "NULL", [](auto& r) { return !r.quality; }},
      {"watermark_font_size", "NULL", [](auto& r) { return r.watermark_font_size == 24; }},
      {"watermark_opacity", "NULL", [](auto& r) { return r.watermark_opacity == 50; }},
      {"watermark_scale", "NULL", [](auto& r) { return r.watermark_scale == 100; }},
      {"naming_template", "NULL", [](auto& r) { return r.naming_template == "{{original_name}}"; }},
      {"sharpen_amount", "NULL", [](auto& r) { return r.sharpen_amount == 0; }},
  };
  for (const auto& c : cases) {
    auto r = read_with(c.column, c.literal);
    ASSERT_TRUE(r.ok()) << c.column << "=" << c.literal << ": " << r.error();
    EXPECT_TRUE(c.check(*r)) << c.column << "=" << c.literal;
    // These three fields are not filled from the row, so they keep their struct defaults whatever
    // was stored.
    EXPECT_FALSE(r->no_upscale);
    EXPECT_FALSE(r->scale_height);
    EXPECT_FALSE(r->watermark_place);
  }
}

TEST(RecipeRow, UnreadableColumnsFailTheRead) {
  // A wrong storage type is an error, not a reason to use the default. 4294967296 is 2 to the
  // power 32, which would become 0 if it were cut to 32 bits. The integer 20240506 fails as a
  // non-text value before its date could be parsed, while unreadable text in the same column falls
  // back to the current time.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"format", "NULL"},         {"quality", "'85'"},     {"quality", "85.5"},
      {"quality", "4294967296"},  {"sort_order", "X'00'"}, {"description", "12"},
      {"created_at", "20240506"},
  };
  for (const auto& [col, lit] : cases) {
    auto r = read_with(col, lit);
    EXPECT_FALSE(r.ok()) << col << "=" << lit;
  }
  // The index counts from 0 in the selected columns: id, name, description, then format at 3.
  EXPECT_EQ(read_with("format", "NULL").error(),
            "Invalid column type Null at index: 3, name: format");
}

TEST(RecipeTimestamps, StoredFormsAndFallback) {
  auto r = read_with("created_at", "'2024-05-06 07:08:09'");
  ASSERT_TRUE(r.ok());
  auto j = r->to_json();
  // The stored form has no zone and is taken as UTC, so the hour stays 07 and Z is added.
  EXPECT_EQ(j["createdAt"], "2024-05-06T07:08:09Z");
  // 09:08 at +02:00 is 07:08 UTC. The fraction is printed because it is not zero; the other two
  // cases show none.
  EXPECT_EQ(format_export_time(parse_recipe_timestamp("2024-05-06T09:08:09.250+02:00")),
            "2024-05-06T07:08:09.250Z");
  // A lower-case t between date and time is accepted and written back as a capital.
  EXPECT_EQ(format_export_time(parse_recipe_timestamp("2024-05-06t07:08:09Z")),
            "2024-05-06T07:08:09Z");
  // Neither form: the time of the read, so two reads differ.
  auto a = parse_recipe_timestamp("hier");
  // The pause puts the two clock readings apart, so the strict comparison below can hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto b = parse_recipe_timestamp(std::nullopt);
  EXPECT_LT(a, b);
  // The wide margin only shows that the fallback is the current time, without depending on the
  // speed of the machine.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - a), std::chrono::seconds(5));
}

TEST(RecipeJson, AllKeysInOrderAndOptionalsAsNull) {
  auto r = read_with("quality", "NULL");
  ASSERT_TRUE(r.ok());
  auto j = r->to_json();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, which for ordered_json is insertion order, so
  // moving a line in to_json makes this test fail.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"id",
                                             "name",
                                             "description",
                                             "format",
                                             "quality",
                                             "scaleMode",
                                             "scaleValue",
                                             "sharpenAmount",
                                             "watermarkType",
                                             "watermarkText",
                                             "watermarkFontSize",
                                             "watermarkPosition",
                                             "watermarkOpacity",
                                             "watermarkImagePath",
                                             "watermarkScale",
                                             "includeMetadata",
                                             "stripGps",
                                             "namingTemplate",
                                             "isBuiltin",
                                             "isEnabled",
                                             "sortOrder",
                                             "noUpscale",
                                             "scaleHeight",
                                             "watermarkPlace",
                                             "createdAt",
                                             "updatedAt"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["quality"].is_null());
  EXPECT_EQ(j["noUpscale"], false);
  EXPECT_TRUE(j["watermarkPlace"].is_null());

  ExportRecipe placed = *r;
  // Infinity cannot be written in JSON. Its half must become null while the array keeps two
  // elements, and 0.3f must print as 0.3 without widening digits.
  placed.watermark_place = std::make_pair(0.3f, std::numeric_limits<float>::infinity());
  EXPECT_EQ(placed.to_json()["watermarkPlace"].dump(), "[0.3,null]");
}

TEST(RecipeInput, AcceptedAndRefused) {
  auto only_name = ExportRecipeInput::from_json(json::parse(R"({"name":""})"));
  ASSERT_TRUE(only_name.ok());
  // An empty name passes: the key is required, its content is not checked.
  EXPECT_EQ(only_name->name, "");
  EXPECT_FALSE(only_name->quality);
  // A caller's id is not among the input fields and is ignored. A null quality counts as absent.
  auto extra = ExportRecipeInput::from_json(json::parse(R"({"name":"A","id":"x","quality":null})"));
  ASSERT_TRUE(extra.ok());
  EXPECT_FALSE(extra->quality);

  // Input is stricter about flags than the row reader: stripGps must be a JSON boolean, although a
  // stored 1 reads as true.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"quality":85})", "missing field `name`"},
      {R"({"name":"A","quality":85.5})", "invalid type: floating point `85.5`, expected i32"},
      {R"({"name":"A","quality":"85"})", "invalid type: string \"85\", expected i32"},
      {R"({"name":"A","sortOrder":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"A","stripGps":1})", "invalid type: integer `1`, expected a boolean"},
      {R"("A")", "invalid type: string \"A\", expected struct ExportRecipeInput"},
  };
  for (const auto& [text, message] : refused) {
    auto r = ExportRecipeInput::from_json(json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(DefaultRecipe, ColumnDefaultsAndFreshIds) {
  auto a = default_export_recipe("Courriel");
  auto b = default_export_recipe("Courriel");
  EXPECT_NE(a.id, b.id);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.name, "Courriel");
  // The function sets this quality itself; the format, position and template checked below come
  // from the struct's own initial values.
  EXPECT_EQ(a.quality, 85);
  EXPECT_EQ(a.format, ExportFormat::jpeg);
  EXPECT_EQ(a.watermark_position, WatermarkPosition::bottom_right);
  EXPECT_EQ(a.naming_template, "{{original_name}}");
  EXPECT_EQ(a.created_at, a.updated_at);
}

}  // namespace
}  // namespace zv::export_records
