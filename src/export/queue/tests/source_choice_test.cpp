/*
 * Checks whether an export starts from the RAW file or from the proxy, and how the crop is
 * rewritten to suit that choice. Each row of the table stores a photo, passes in the displayed
 * crop, then looks at both the returned flag and the transforms that choose_export_source changed
 * in place. A second test reads stored EXIF data and expects an empty result whenever it cannot be
 * had.
 */
#include "export_fixture.h"
#include "zelvio/export/queue/sources.h"

namespace zv::export_queue::testing {
using namespace export_records;
namespace {

using settings::ExportSourceMode;

class SourceChoice : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    patient("pa", "Anne", "Martin");
    session("s1", "pa");
    raw = (dir / "raw" / "a.CR3").string();
    // The content is no real image, so the choice must be made without decoding the file; that it
    // exists is enough.
    write_file(raw, "raw");
  }
  std::string raw;
};

TEST_F(SourceChoice, ProxyOrRawByGeometry) {
  const ExportCropRect shown{100, 50, 400, 300, 1.5, true};
  struct Case {
    const char* name;
    std::map<std::string, sql::Value> columns;
    std::optional<ExportCropRect> displayed;
    bool raw_given;
    ExportSourceMode mode;
    bool expect_raw;
    std::optional<ExportCropRect> expect_crop;
    // 0 when the proxy is kept; with the RAW, the photo's own orientation, which is 1 for cases
    // that do not set it.
    std::int32_t expect_orientation;
  };
  // The original is 3 times as wide as the proxy, so the displayed width of 400 becomes 1200. The
  // stored 1230 is 2.5 % away and is accepted.
  const std::map<std::string, sql::Value> fits = {{"width", 2000},
                                                  {"height", 1333},
                                                  {"original_width", 6000},
                                                  {"original_height", 4000},
                                                  {"cumulative_crop_x", 310.0},
                                                  {"cumulative_crop_y", 160.0},
                                                  {"cumulative_crop_width", 1230.0},
                                                  {"cumulative_crop_height", 905.0},
                                                  {"cumulative_crop_rotation", 2.0}};
  auto with = [&](std::map<std::string, sql::Value> m, std::map<std::string, sql::Value> more) {
    // The map is taken by value, so `fits` stays unchanged, and an entry in `more` replaces one
    // with the same key.
    for (auto& [k, v] : more) m[k] = v;
    return m;
  };
  // A stored width of 1300 is over 8 % from 1200, so the crop is rebuilt as the displayed one
  // times 3, with its angle of 1.5 instead of the stored 2.0. Orientation 6 swaps the axes: 8000 /
  // 2000 gives 4, and 400 * 4 matches the stored 1600. The stored height of 905 is far from 300 *
  // 4 and does not prevent the match.
  const std::vector<Case> cases = {
      {"proxy mode", fits, shown, true, ExportSourceMode::Proxy, false, shown, 0},
      {"no raw path", fits, shown, false, ExportSourceMode::Auto, false, shown, 0},
      {"legacy baked", with(fits, {{"geometry_model", "legacy_baked"}}), shown, true,
       ExportSourceMode::Auto, false, shown, 0},
      {"no crop at all",
       {{"width", 2000}, {"height", 1333}, {"orientation", 8}},
       std::nullopt,
       true,
       ExportSourceMode::Auto,
       true,
       std::nullopt,
       8},
      {"residual cumulative crop ignored", fits, std::nullopt, true, ExportSourceMode::Auto, true,
       std::nullopt, 1},
      {"displayed crop without cumulative",
       {{"width", 2000}, {"height", 1333}},
       shown,
       true,
       ExportSourceMode::Auto,
       false,
       shown,
       0},
      {"cumulative within 5 % used as stored", fits, shown, true, ExportSourceMode::Auto, true,
       ExportCropRect{310, 160, 1230, 905, 2.0, true}, 1},
      {"stale cumulative recomputed from the displayed crop",
       with(fits, {{"cumulative_crop_width", 1300.0}}), shown, true, ExportSourceMode::Auto, true,
       ExportCropRect{300, 150, 1200, 900, 1.5, true}, 1},
      {"orientation 6 scales by the original height",
       with(fits,
            {{"orientation", 6}, {"original_height", 8000}, {"cumulative_crop_width", 1600.0}}),
       shown, true, ExportSourceMode::Auto, true, ExportCropRect{310, 160, 1600, 905, 2.0, true},
       6},
      {"unknown original size", with(fits, {{"original_width", sql::Value()}}), shown, true,
       ExportSourceMode::Auto, false, shown, 0},
      {"NULL orientation", with(fits, {{"orientation", sql::Value()}}), shown, true,
       ExportSourceMode::Auto, false, shown, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    photo(id, "s1", c.columns);
    ExportTransforms t;
    t.crop = c.displayed;
    // Set only to show that the choice leaves the user's rotation alone.
    t.rotation = 90;
    const auto raw_path = c.raw_given ? std::optional<std::string>(raw) : std::nullopt;
    EXPECT_EQ(choose_export_source(db(), id, raw_path, t, c.mode), c.expect_raw) << c.name;
    EXPECT_EQ(t.source_is_raw, c.expect_raw) << c.name;
    // The RAW path is recorded even when the proxy is chosen, and stays empty only when none was
    // given.
    EXPECT_EQ(t.color_source, raw_path) << c.name;
    EXPECT_EQ(t.crop, c.expect_crop) << c.name;
    EXPECT_EQ(t.exif_orientation, c.expect_orientation) << c.name;
    EXPECT_EQ(t.rotation, 90) << c.name;
  }
  // A RAW file that is gone keeps the proxy.
  photo("gone", "s1", fits);
  ExportTransforms t;
  // The same columns with no displayed crop choose the RAW in the table above, so the absent file
  // alone makes the difference here.
  EXPECT_FALSE(
      choose_export_source(db(), "gone", (dir / "nope.CR3").string(), t, ExportSourceMode::Auto));
}

TEST_F(SourceChoice, StoredExifOrNone) {
  photo("ok", "s1", {{"exif_json", R"({"orientation":1,"make":"Canon","iso":200})"}});
  photo("bad", "s1", {{"exif_json", "{not json"}});
  photo("none", "s1");
  auto ok = read_export_exif(db_path(), "ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->make, "Canon");
  // Broken JSON, no JSON, an unknown photo and a missing catalogue all give the same empty result,
  // so a caller cannot tell them apart.
  EXPECT_FALSE(read_export_exif(db_path(), "bad"));
  EXPECT_FALSE(read_export_exif(db_path(), "none"));
  EXPECT_FALSE(read_export_exif(db_path(), "missing"));
  EXPECT_FALSE(read_export_exif(dir / "moved" / "catalog.db", "ok"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "catalog.db"));
}

}  // namespace
}  // namespace zv::export_queue::testing
