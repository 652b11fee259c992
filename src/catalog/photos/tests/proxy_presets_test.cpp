/*
 * Checks the proxy presets from parameter parsing through storage to reading back. The first two
 * tests need no catalogue: they parse PresetParams from JSON and turn curve points into text. The
 * others create, read, list, update and delete presets through the shared CatalogState, and use
 * direct SQL to look at stored columns or to plant values the functions would not write. Error
 * texts are compared in full or by prefix, so a change of wording breaks these tests.
 */
#include "zelvio/catalog/photos/proxy_presets.h"

#include "edit_history_fixture.h"

namespace zv::catalog::testing {
namespace {

TEST(PresetParamsReading, FormsAndRefusals) {
  auto read = [](const char* text) { return PresetParams::from_json(json::parse(text)); };
  // Keys are matched by exact case and unknown ones are ignored. "Name":1 would otherwise fail as
  // a name that is not a string, and "clarity2" as a number given as text.
  auto p = read(R"({"name":"Doux","brightness":null,"contrast":10,"hueMagenta":-3.5,
                    "lumaCurvePoints":[[0,0],[0.5,0.6]],"clarity2":"x","Name":1})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "Doux");
  EXPECT_EQ(p->adjustments[0], std::nullopt);  // null counts as absent
  EXPECT_EQ(p->adjustments[1], 10.0f);
  // Adjustments sit at fixed indexes: brightness at 0, contrast at 1, hueMagenta at 19. Reordering
  // the fields changes what these lines read.
  EXPECT_EQ(p->adjustments[19], -3.5f);
  EXPECT_EQ(p->luma_curve_points, (std::vector<CurvePoint>{{0, 0}, {0.5f, 0.6f}}));
  EXPECT_EQ(read("[]").error(), "invalid length 0, expected struct PresetParams with 44 elements");

  // An array is read by position and needs exactly 44 elements, from the name at 0 to the
  // adjustments text at 43. The nulls between them count as absent.
  json arr = json::array();
  for (int i = 0; i < 44; ++i) arr.push_back(nullptr);
  arr[0] = "Positionnel";
  arr[43] = "{}";
  auto positional = PresetParams::from_json(arr);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->name, "Positionnel");
  EXPECT_EQ(positional->adjustments_json, "{}");
  arr.push_back(1);
  EXPECT_EQ(PresetParams::from_json(arr).error(),
            "invalid length 45, expected fewer elements in array");
  // The array has 45 elements by now, so dropping two leaves 43, one too few.
  arr.erase(arr.end() - 2, arr.end());
  EXPECT_EQ(PresetParams::from_json(arr).error(),
            "invalid length 43, expected struct PresetParams with 44 elements");

  // Values are not converted: "10" is no number and 5 is no name. A curve point takes exactly two
  // coordinates, and a preset given as a plain string is refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"contrast":"10"})", R"(invalid type: string "10", expected f32)"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"lumaCurvePoints":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"lumaCurvePoints":[[1,2,3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"lumaCurvePoints":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"("preset")", R"(invalid type: string "preset", expected struct PresetParams)"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(read(text).error(), error) << text;
}

TEST(CurveText, CompactObjectsWithWidenedValues) {
  EXPECT_EQ(curve_points_to_json({}), "[]");
  // The coordinates are 32-bit floats widened to double before printing, so 0.1f shows its nearest
  // float value, 0.10000000149011612. JSON has no infinity, hence the null below.
  EXPECT_EQ(curve_points_to_json({{0, 0}, {0.1f, 1}}),
            R"([{"input":0.0,"output":0.0},{"input":0.10000000149011612,"output":1.0}])");
  EXPECT_EQ(curve_points_to_json({{std::numeric_limits<float>::infinity(), 1}}),
            R"([{"input":null,"output":1.0}])");
}

// The helpers mark the test as failed on an error and return an empty value, so a test can go on
// without unwrapping results. get() returns ordered_json, which keeps the key order for the order
// checks.
class ProxyPresets : public EditHistoryTest {
 protected:
  PresetParams params(const std::string& text) {
    auto p = PresetParams::from_json(json::parse(text));
    EXPECT_TRUE(p) << p.error();
    return p ? *p : PresetParams{};
  }
  std::string create(const std::string& text) {
    auto id = preset_create(state, params(text));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  ordered_json get(const std::string& id) {
    auto p = preset_get(state, id);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : ordered_json();
  }
};

TEST_F(ProxyPresets, CreateStoresDefaultsAndGetReadsThemBack) {
  auto empty = preset_list(state);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ordered_json::array());
  // A missing name is refused, but an empty one is accepted, as the next create shows.
  EXPECT_EQ(preset_create(state, params("{}")).error(), "Name is required");

  const std::string id = create(R"({"name":""})");
  // 7 characters of "preset_" plus 36 more.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(id.rfind("preset_", 0), 0u);
  // The columns are joined into one text to tell SQL NULL from the JSON text "null".
  // luma_curve_json has no COALESCE because it must hold the text: a SQL NULL there would turn the
  // whole expression into NULL. The sum ends in 0.0, which shows that the adjustments are stored
  // as reals.
  EXPECT_EQ(value<std::string>("SELECT COALESCE(description, 'NULL') || ' ' || luma_curve_json || "
                               "' ' || COALESCE(adjustments_json, 'NULL') || ' ' || "
                               "is_default_for_raw_import || ' ' || (brightness + grain + "
                               "hue_red + luminance_magenta) FROM proxy_presets WHERE id = ?",
                               {id}),
            "NULL null NULL 0 0.0");
  const ordered_json p = get(id);
  ASSERT_EQ(p.size(), 48u);
  auto it = p.begin();
  for (const char* k : {"id", "name", "description", "brightness"}) EXPECT_EQ((it++).key(), k);
  EXPECT_EQ(p["description"], nullptr);
  EXPECT_EQ(p["noiseReduction"], 0.0);
  EXPECT_EQ(p["lumaCurvePoints"], nullptr);
  EXPECT_EQ(p["adjustmentsJson"], nullptr);
  EXPECT_EQ(p["isDefaultForRawImport"], false);
  EXPECT_EQ(p.back(), nullptr);  // adjustmentsJson comes last

  EXPECT_EQ(preset_get(state, "preset_none").error(), "Preset not found: Query returned no rows");
}

TEST_F(ProxyPresets, StoredValuesReadBackAsThirtyTwoBitFloats) {
  // 1e39 is beyond the largest 32-bit float, about 3.4e38, and becomes infinite, both as the
  // contrast and as a curve coordinate.
  const std::string id = create(R"({"name":"Vif","description":"d","brightness":0.1,
      "contrast":1e39,"lumaCurvePoints":[[0,0],[1,1],[0.25,1e39]],
      "adjustmentsJson":"{\"b\":1,\"a\":[2]}"})");
  const ordered_json p = get(id);
  EXPECT_EQ(dump_compact(p["brightness"]), "0.10000000149011612");
  EXPECT_EQ(p["contrast"], nullptr);  // stored as an infinite real
  // The infinite coordinate was stored as null and that point is left out.
  EXPECT_EQ(value<std::string>("SELECT luma_curve_json FROM proxy_presets WHERE id = ?", {id}),
            R"([{"input":0.0,"output":0.0},{"input":1.0,"output":1.0},)"
            R"({"input":0.25,"output":null}])");
  EXPECT_EQ(dump_compact(p["lumaCurvePoints"]), "[[0.0,0.0],[1.0,1.0]]");
  // The stored document comes back parsed, with "b" still before "a".
  EXPECT_EQ(dump_compact(p["adjustmentsJson"]), R"({"b":1,"a":[2]})");

  struct Stored {
    const char* curve;
    const char* document;
    const char* curve_read;
    const char* document_read;
  };
  // A curve that is empty, unparsable or not an array reads as null, while an empty array stays
  // one. Bad elements are skipped one by one: in the fourth case only the last has two numbers,
  // and they are matched by name, giving [3.0,2.0]. The document may be any JSON value, even 42.
  const Stored stored[] = {
      {"", "", "null", "null"},
      {"not json", "not json", "null", "null"},
      {"[]", "null", "[]", "null"},
      {R"([{"input":1},{"input":0,"output":"x"},7,{"output":2,"input":3}] )", "[1]", "[[3.0,2.0]]",
       "[1]"},
      {R"({"input":1,"output":1})", "42", "null", "42"},
  };
  for (const auto& s : stored) {
    exec("UPDATE proxy_presets SET luma_curve_json = ?, adjustments_json = ? WHERE id = ?",
         {s.curve, s.document, id});
    const ordered_json q = get(id);
    EXPECT_EQ(dump_compact(q["lumaCurvePoints"]), s.curve_read) << s.curve;
    EXPECT_EQ(dump_compact(q["adjustmentsJson"]), s.document_read) << s.document;
  }
  // A blob is no text: no document.
  exec("UPDATE proxy_presets SET luma_curve_json = NULL, adjustments_json = x'3432' WHERE id = ?",
       {id});
  EXPECT_EQ(get(id)["lumaCurvePoints"], nullptr);
  EXPECT_EQ(get(id)["adjustmentsJson"], nullptr);

  // A flag of 2 reads as false, so the value is not simply tested for being nonzero. NULL is an
  // error, and one such row also fails the whole list.
  exec("UPDATE proxy_presets SET is_default_for_raw_import = 2 WHERE id = ?", {id});
  EXPECT_EQ(get(id)["isDefaultForRawImport"], false);
  exec("UPDATE proxy_presets SET is_default_for_raw_import = NULL WHERE id = ?", {id});
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(preset_get(state, id).error().rfind("Preset not found: Invalid column type Null", 0),
            0u);
  EXPECT_EQ(
      preset_list(state).error().rfind("Failed to collect results: Invalid column type Null", 0),
      0u);
}

TEST_F(ProxyPresets, UpdateWritesOnlyThePresentFields) {
  const std::string id = create(R"({"name":"A","description":"garde","sharpness":4})");
  // An old date makes any write to updated_at visible without waiting for the clock to move on.
  exec("UPDATE proxy_presets SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", {id});
  // Nulls count as absent, so this update has nothing to write: it succeeds and leaves updated_at
  // alone. A null therefore cannot clear a description.
  ASSERT_TRUE(preset_update(state, id, params(R"({"description":null,"brightness":null})")));
  EXPECT_EQ(get(id)["updatedAt"], "2020-01-01 00:00:00");

  // An empty curve is a present value and is stored as [], unlike null.
  ASSERT_TRUE(preset_update(state, id, params(R"({"noiseReduction":2.5,"lumaCurvePoints":[]})")));
  const ordered_json p = get(id);
  EXPECT_EQ(p["noiseReduction"], 2.5);
  EXPECT_EQ(p["sharpness"], 4.0);
  EXPECT_EQ(p["description"], "garde");
  EXPECT_EQ(p["name"], "A");
  EXPECT_EQ(p["lumaCurvePoints"], ordered_json::array());
  EXPECT_NE(p["updatedAt"], "2020-01-01 00:00:00");
  // Updating an id that does not exist succeeds without changing a row.
  EXPECT_TRUE(preset_update(state, "preset_none", params(R"({"name":"B"})")));
  // The trigger forces the UPDATE to fail, to show that the database's own message follows the
  // prefix.
  exec(
      "CREATE TRIGGER no_rename BEFORE UPDATE OF name ON proxy_presets "
      "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  EXPECT_EQ(preset_update(state, id, params(R"({"name":"B"})")).error(),
            "Failed to update preset: refusé");
}

TEST_F(ProxyPresets, OneDefaultAtMostAndListNewestFirst) {
  const std::string a = create(R"({"name":"A"})");
  const std::string b = create(R"({"name":"B","description":"deux"})");
  // Both rows may be created within the same second, so fixed times one second apart make the
  // newest-first order certain.
  exec("UPDATE proxy_presets SET created_at = '2024-01-01 10:00:00' WHERE id = ?", {a});
  exec("UPDATE proxy_presets SET created_at = '2024-01-01 10:00:01' WHERE id = ?", {b});
  // group_concat gives NULL when no row matches; COALESCE turns that into an empty string for the
  // comparison.
  auto defaults = [&] {
    return value<std::string>(
        "SELECT COALESCE(group_concat(name), '') FROM proxy_presets WHERE "
        "is_default_for_raw_import = 1");
  };
  ASSERT_TRUE(preset_set_default_for_raw(state, a));
  ASSERT_TRUE(preset_set_default_for_raw(state, b));
  EXPECT_EQ(defaults(), "B");

  auto list = preset_list(state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The exact text fixes the keys of a list entry and their order. updatedAt depends on the clock,
  // so it is taken from the result itself.
  EXPECT_EQ(dump_compact((*list)[0]),
            R"({"id":")" + b +
                R"(","name":"B","description":"deux","isDefaultForRawImport":true,)"
                R"("createdAt":"2024-01-01 10:00:01","updatedAt":")" +
                (*list)[0]["updatedAt"].get<std::string>() + R"("})");
  EXPECT_EQ((*list)[1]["id"], a);

  // An unknown id still succeeds and clears the former default, which leaves no preset marked.
  ASSERT_TRUE(preset_set_default_for_raw(state, "preset_none"));
  EXPECT_EQ(defaults(), "");
  ASSERT_TRUE(preset_set_default_for_raw(state, a));
  ASSERT_TRUE(preset_delete(state, a));
  // Deleting a preset that is already gone succeeds as well.
  ASSERT_TRUE(preset_delete(state, a));
  EXPECT_EQ(defaults(), "");
  EXPECT_EQ(preset_list(state)->size(), 1u);
}

TEST_F(ProxyPresets, LockAndCatalogueMessages) {
  ASSERT_TRUE(install_catalog(state, nullptr));
  EXPECT_EQ(preset_list(state).error(), "Catalogue non ouvert");
  // PresetParams{} has no name, so this message shows that the open catalogue is checked before
  // the name.
  EXPECT_EQ(preset_create(state, PresetParams{}).error(), "Catalogue non ouvert");
  EXPECT_EQ(preset_set_default_for_raw(state, "x").error(), "Catalogue non ouvert");
  try {
    // The exception leaves the block while the guard is held, which marks the lock as poisoned.
    // The catalogue is still null at that point, so the error below shows that the lock is checked
    // first.
    auto g = state.inner.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(preset_get(state, "x").error(),
            "Database lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace zv::catalog::testing
