/*
 * Checks how photo rows become JSON records: path resolution, the key sets of the three record
 * forms, defaults for absent values, strict column types, the proxy size limit and cached
 * thumbnails. The fixture seeds one patient, session, label and scenario step, and each test adds
 * the photo rows it needs straight through SQL. Records are then read through the session list,
 * the lookup by ids or the duplicate reader, and compared with exact values or error texts.
 * Several tests read the same rows through two forms to show where the forms agree and where they
 * differ.
 */
#include "zelvio/catalog/photos/photo_record.h"

#include "photo_record_fixture.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_paths.h"

namespace zv::catalog::testing {
namespace {

// Walks the object in the container's own order, which for json is sorted by key. The set
// differences below rely on that.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The keys of a serialised object in the order the text lists them.
std::vector<std::string> written_keys(const json& j) {
  // Parsing the dumped text into ordered_json keeps the order in which the text lists the keys.
  // Iterating j itself would show the container's order and prove nothing about the output.
  auto reparsed = ordered_json::parse(j.dump());
  std::vector<std::string> out;
  for (auto it = reparsed.begin(); it != reparsed.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ResolveStoredPath, AbsoluteTextsStayAndOthersJoinTheRoot) {
  struct Case {
    const char* root;
    const char* stored;
    std::optional<std::string> want;
  };
  // An empty text has no path. A root that already ends in a separator gets no second one, and
  // "D:\Cat\" keeps its backslash. Leading slashes, network shares and drive letters count as
  // absolute, even "C:a.jpg" with no separator after the colon. ".." is joined as it stands, not
  // collapsed.
  const Case cases[] = {
      {"/cat", "", std::nullopt},
      {"/cat", "media/patients/p1/sessions/s1/proxy/a.jpg",
       "/cat/media/patients/p1/sessions/s1/proxy/a.jpg"},
      {"/cat/", "a", "/cat/a"},
      {"D:\\Cat\\", "a.jpg", "D:\\Cat\\a.jpg"},
      {"/cat", "\\\\server\\share\\a.jpg", "\\\\server\\share\\a.jpg"},
      {"/cat", "/a.jpg", "/a.jpg"},
      {"/cat", "C:\\a.jpg", "C:\\a.jpg"},
      {"/cat", "C:a.jpg", "C:a.jpg"},
      {"/cat", "../x", "/cat/../x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_stored_path(c.root, c.stored), c.want) << c.root << " + " << c.stored;
}

class PhotoRecordTest : public PhotoTest {
 protected:
  void SetUp() override {
    PhotoTest::SetUp();
    patient("p1", "Durand", "Léa");
    // A patient with an external system is reported with patientType "external"; the test below
    // with a missing session gets "internal".
    exec("UPDATE patients SET external_system = 'external' WHERE id = 'p1'");
    session("s1", "p1", std::string("spec_x"));
    exec("INSERT INTO custom_labels (id, label_text) VALUES ('l1', 'Sourire')");
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Bilan')");
    exec(
        "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) "
        "VALUES ('st1', 'sc', 'Face', 3)");
  }
  // On an error the test is marked as failed and an empty array comes back. A following at(0) then
  // throws, which ends the test instead of reading a record that is not there.
  json list() {
    auto r = photo_list_by_session(app(), state, "s1");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::array();
  }
  json by_ids(const std::vector<std::string>& ids) {
    auto r = photo_get_by_ids(app(), state, ids);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::array();
  }
};

TEST_F(PhotoRecordTest, ThreeFormsListTheirKeysInByteOrder) {
  // Original dimensions and an EXIF record with ISO leave nothing for the list to repair.
  photo("a", "s1",
        {{"raw_path", "media/x/a.cr2"},
         {"proxy_path", "media/x/a.jpg"},
         {"original_filename", "IMG_1.CR2"},
         {"label_id", "l1"},
         {"scenario_step_id", "st1"},
         {"width", 1920},
         {"height", 1280},
         {"original_width", 6000},
         {"original_height", 4000},
         {"cumulative_crop_width", 10},
         {"notes", "vu"},
         {"exif_json", "{\"iso\":100}"}});
  const json l = list().at(0);
  // The three sizes fit the differences checked below: 40 − 2 + 6 = 44 for the lookup by ids, and
  // 40 − 6 = 34 for the duplicate form, which therefore adds no key of its own.
  EXPECT_EQ(l.size(), 40u);
  const json b = by_ids({"a"}).at(0);
  EXPECT_EQ(b.size(), 44u);
  auto d = read_duplicated_photo(db(), PhotoMappingContext{root, app(), 1920}, "a");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->size(), 34u);
  for (const json* j : std::vector<const json*>{&l, &b, &*d}) {
    const auto written = written_keys(*j);
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(written.front(), "bakedTransforms");
    EXPECT_EQ(written.back(), "width");
  }
  // What each form drops or adds against the list form.
  std::vector<std::string> only_list, only_by_ids, only_dup;
  auto lk = keys_of(l), bk = keys_of(b), dk = keys_of(*d);
  // set_difference needs both ranges sorted in the same order.
  std::set_difference(lk.begin(), lk.end(), bk.begin(), bk.end(), std::back_inserter(only_list));
  std::set_difference(bk.begin(), bk.end(), lk.begin(), lk.end(), std::back_inserter(only_by_ids));
  std::set_difference(lk.begin(), lk.end(), dk.begin(), dk.end(), std::back_inserter(only_dup));
  EXPECT_EQ(only_list, (std::vector<std::string>{"hasMetadata", "scenarioStepPosition"}));
  EXPECT_EQ(only_by_ids,
            (std::vector<std::string>{"patientId", "patientName", "patientType", "sessionDate",
                                      "sessionSpecialtyId", "sessionTitle"}));
  EXPECT_EQ(only_dup, (std::vector<std::string>{"mediaPending", "needsGeometryMigration",
                                                "proxyOversized", "scenarioStepId",
                                                "scenarioStepName", "scenarioStepPosition"}));

  // The stored path is relative; the record carries it joined to the catalogue root.
  EXPECT_EQ(l["rawPath"], (root / "media/x/a.cr2").string());
  EXPECT_EQ(l["filename"], "IMG_1.CR2");
  EXPECT_EQ(l["originalFilename"], "IMG_1.CR2");
  EXPECT_EQ(l["labelText"], "Sourire");
  EXPECT_EQ(l["scenarioStepName"], "Face");
  EXPECT_EQ(l["scenarioStepPosition"], 3);
  EXPECT_TRUE(l["hasMetadata"].get<bool>());
  // The duplicate form reports false for the very row whose EXIF text makes the list form report
  // true.
  EXPECT_FALSE((*d)["hasMetadata"].get<bool>());
  EXPECT_TRUE(l["cumulativeCropWidth"].is_number_float());
  // The row was given the integer 10, yet the record must carry a float, so the text reads 10.0
  // and not 10.
  EXPECT_EQ(l["cumulativeCropWidth"].dump(), "10.0");
  EXPECT_EQ(l["colorLabel"], "none");
  EXPECT_FALSE(l["mediaPending"].get<bool>());
  EXPECT_FALSE(l["needsGeometryMigration"].get<bool>());
  EXPECT_EQ(b["patientName"], "Durand Léa");
  EXPECT_EQ(b["patientType"], "external");
  EXPECT_EQ(b["sessionSpecialtyId"], "spec_x");
}

TEST_F(PhotoRecordTest, AbsentValuesAndLenientFlags) {
  photo("empty", "s1", {{"raw_path", ""}, {"color_label", ""}, {"is_reference", nullptr}});
  // The next photo names a session that does not exist, which foreign key enforcement would
  // refuse.
  exec("PRAGMA foreign_keys = OFF");
  photo("orphan", "gone", {{"raw_path", "media/o.cr2"}, {"color_label", nullptr}});
  // The orphan belongs to another session, so the list holds just the "empty" row.
  const json l = list().at(0);
  // An empty raw_path counts as no path and leaves the media pending, whereas an empty color_label
  // is kept as "". Only a NULL label turns into "none", as the orphan shows.
  EXPECT_TRUE(l["rawPath"].is_null());
  EXPECT_TRUE(l["mediaPending"].get<bool>());
  EXPECT_EQ(l["colorLabel"], "");
  EXPECT_FALSE(l["isReference"].get<bool>());
  EXPECT_FALSE(l["hasMetadata"].get<bool>());

  // A photo whose session row is gone: patient keys null, internal.
  const json o = by_ids({"orphan", "unknown"});
  // Two ids were asked for and one record returns: an unknown id is left out without an error.
  ASSERT_EQ(o.size(), 1u);
  EXPECT_FALSE(o[0]["mediaPending"].get<bool>());
  EXPECT_EQ(o[0]["colorLabel"], "none");
  for (const char* k :
       {"patientId", "patientName", "sessionTitle", "sessionDate", "sessionSpecialtyId"})
    EXPECT_TRUE(o[0][k].is_null()) << k;
  EXPECT_EQ(o[0]["patientType"], "internal");
}

// One unreadable row fails the whole call, even with a good row beside it. SQLite lets a column
// hold a value of another kind, so such rows can be inserted here.
TEST_F(PhotoRecordTest, AColumnOfTheWrongKindFailsTheWholeList) {
  struct Case {
    const char* column;
    sql::Value value;
    const char* error;
  };
  // NULL is refused for is_duplicate although is_reference reads it as false. 4294967296 is 2^32,
  // one more than an unsigned 32-bit integer can hold.
  const Case cases[] = {
      {"is_duplicate", nullptr, "Invalid column type Null at index: 15, name: is_duplicate"},
      {"width", 12.5, "Invalid column type Real at index: 8, name: width"},
      {"width", std::int64_t(4294967296), "Integer 4294967296 out of range at index 8"},
      {"orientation", "one", "Invalid column type Text at index: 10, name: orientation"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM photos");
    photo("good", "s1");
    photo("bad", "s1", {{c.column, c.value}});
    auto r = photo_list_by_session(app(), state, "s1");
    ASSERT_FALSE(r) << c.column;
    EXPECT_EQ(r.error(), c.error);
    // Both forms must give the same text, index included, so these columns have to keep the same
    // position in both queries.
    auto b = photo_get_by_ids(app(), state, {"good", "bad"});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error);
  }
}

TEST_F(PhotoRecordTest, OversizedProxiesFollowTheConfiguredLimit) {
  // The limit is 1920, and the two widths straddle 1920 × 1.02 = 1958.4: 1958 still passes and
  // 1959 does not. "tall" has no width, so its height alone makes it oversized.
  photo("w1958", "s1", {{"width", 1958}, {"height", 1000}});
  photo("w1959", "s1", {{"width", 1959}, {"height", 1000}});
  photo("tall", "s1", {{"height", 2500}});
  // Reads the records afresh on each call, so the second call sees the changed settings file.
  // Keying by id makes the order of the records irrelevant.
  auto oversized = [&] {
    std::map<std::string, bool> out;
    for (const auto& p : by_ids({"w1958", "w1959", "tall"}))
      out[p["id"].get<std::string>()] = p["proxyOversized"].get<bool>();
    return out;
  };
  EXPECT_EQ(oversized(),
            (std::map<std::string, bool>{{"tall", true}, {"w1958", false}, {"w1959", true}}));
  // Unreadable settings count as no limit.
  write_file(dir / "ProgramData" / "zelvio" / "proxy_settings.json", "{");
  EXPECT_EQ(oversized(),
            (std::map<std::string, bool>{{"tall", false}, {"w1958", false}, {"w1959", false}}));
}

TEST_F(PhotoRecordTest, CachedThumbnailOnlyWhenItsFileLiesInTheCache) {
  auto cache = thumbnail_cache_dir();
  ASSERT_TRUE(cache);
  write_file(*cache / "a_edit.jpg", "jpeg");
  write_file(root / "abs_edit.jpg", "jpeg");
  // "a" is relative and found in the cache, "b" names a file that does not exist, "c" is empty,
  // "d" exists but lies outside the cache, and "e" is absolute and inside it.
  photo("a", "s1", {{"cached_thumbnail_path", "a_edit.jpg"}});
  photo("b", "s1", {{"cached_thumbnail_path", "b_edit.jpg"}});
  photo("c", "s1", {{"cached_thumbnail_path", ""}});
  photo("d", "s1", {{"cached_thumbnail_path", (root / "abs_edit.jpg").string()}});
  photo("e", "s1", {{"cached_thumbnail_path", (*cache / "a_edit.jpg").string()}});
  std::map<std::string, json> got;
  for (const auto& p : by_ids({"a", "b", "c", "d", "e"}))
    got[p["id"].get<std::string>()] = p["cachedThumbnailPath"];
  EXPECT_EQ(got["a"], (*cache / "a_edit.jpg").string());
  EXPECT_TRUE(got["b"].is_null());
  EXPECT_TRUE(got["c"].is_null());
  // An absolute path counts only inside the cache folder.
  EXPECT_TRUE(got["d"].is_null());
  EXPECT_EQ(got["e"], (*cache / "a_edit.jpg").string());
  // The searched text includes the full path of "b", so the count shows that its missing file was
  // logged exactly once.
  EXPECT_EQ(logs.count("[Thumbnail] cached_thumbnail_path absent du disque → repli: " +
                       (*cache / "b_edit.jpg").string()),
            1);
}

}  // namespace
}  // namespace zv::catalog::testing
