/*
 * Checks reading, writing and merging of the capture settings through a real file in the fixture's
 * configuration folder. The tests pin the defaults, the exact written text, the accepted input
 * forms, the error texts, and which stored keys survive a partial update.
 */
#include "zelvio/settings/capture_settings.h"

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;
using Mode = OrientationOverride::Mode;

class CaptureSettingsTest : public test_env::SettingsEnv {
 protected:
  fs::path file() const { return config / "capture_settings.json"; }
};

// The fields set here differ from the defaults, so a merge that lost one would show in a
// comparison; apply_to_ccapi keeps its default of true.
CaptureSettings sample() {
  CaptureSettings s;
  s.orientation_override = {Mode::Force, 6};
  s.apply_to_ftp = false;
  s.last_acquisition_method = "nikon";
  s.hotfolder_watch_path = "/srv/entrée";
  return s;
}

TEST_F(CaptureSettingsTest, NoFileGivesTheDefaultsAndCreatesNothing) {
  auto r = read_capture_settings();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->orientation_override.mode, Mode::Auto);
  EXPECT_TRUE(r->apply_to_ftp);
  EXPECT_TRUE(r->apply_to_ccapi);
  EXPECT_FALSE(r->last_acquisition_method);
  EXPECT_FALSE(r->hotfolder_watch_path);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CaptureSettingsTest, WritesTheFixedFormAndReadsItBack) {
  CaptureSettings s = sample();
  // Left empty to show that a missing optional is written as null, not omitted.
  s.hotfolder_watch_path.reset();
  ASSERT_TRUE(update_capture_settings_body(s));
  // Compares the whole text, so key order, two-space indentation and the absence of a final
  // newline are all fixed.
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"orientationOverride\": {\n"
            "    \"mode\": \"Force\",\n"
            "    \"value\": 6\n"
            "  },\n"
            "  \"applyToFtp\": false,\n"
            "  \"applyToCcapi\": true,\n"
            "  \"lastAcquisitionMethod\": \"nikon\",\n"
            "  \"hotfolderWatchPath\": null\n"
            "}");
  // Round trips for a mode written without a value and for a negative angle. Auto carries 0 here
  // because its value is not stored, and reading it back must compare equal.
  for (OrientationOverride o :
       {OrientationOverride{Mode::Auto, 0}, OrientationOverride{Mode::RotateFromExif, -90}}) {
    s.orientation_override = o;
    ASSERT_TRUE(update_capture_settings_body(s));
    auto back = read_capture_settings();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  // The file still holds the loop's last write, the RotateFromExif one.
  EXPECT_NE(read_text(file()).find("\"orientationOverride\": {\n    \"mode\": \"RotateFromExif\",\n"
                                   "    \"value\": -90\n  }"),
            std::string::npos);
  OrientationOverride autom;
  EXPECT_EQ(dump_compact(autom.to_json()), R"({"mode":"Auto"})");
}

TEST_F(CaptureSettingsTest, ReadingRules) {
  // The two flags differ, so a reader that swapped them would fail the checks after the loop's
  // error branch.
  const std::string flags = R"("applyToFtp":true,"applyToCcapi":false)";
  struct Case {
    std::string text;
    const char* error;  // null: reads
  };
  // The accepted forms cover keys in any order, an unknown key that is ignored, and arrays giving
  // the fields by position. The rejected ones show that Force needs a value, variant names are
  // case-sensitive, a repeated key is an error, and a short array reports its length.
  const Case cases[] = {
      {R"({"orientationOverride":{"value":3,"mode":"Force"},)" + flags + "}", nullptr},
      {R"({"orientationOverride":{"mode":"Auto","value":null,"x":1},)" + flags + "}", nullptr},
      {R"({"orientationOverride":["Force",3],)" + flags + "}", nullptr},
      {R"([["Auto",null],true,false,null,"/in"])", nullptr},
      {R"({"orientationOverride":{"mode":"Force"},)" + flags + "}",
       "Erreur parse capture_settings: missing field `value`"},
      {R"({"orientationOverride":{"mode":"auto"},)" + flags + "}",
       "Erreur parse capture_settings: unknown variant `auto`, expected one of `Auto`, `Force`, "
       "`RotateFromExif`"},
      {R"({"orientationOverride":{"value":1},)" + flags + "}",
       "Erreur parse capture_settings: missing field `mode`"},
      {R"({"orientationOverride":{"mode":"Auto"},"applyToFtp":true})",
       "Erreur parse capture_settings: missing field `applyToCcapi`"},
      {R"({"orientationOverride":{"mode":"Force","value":1,"mode":"Force"},)" + flags + "}",
       "Erreur parse capture_settings: duplicate field `mode`"},
      {R"({"orientationOverride":["Force"],)" + flags + "}",
       "Erreur parse capture_settings: invalid length 1"},
      {R"([["Auto",null],true,false])", "Erreur parse capture_settings: invalid length 3"},
      {"", "Erreur parse capture_settings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(), c.text);
    auto r = read_capture_settings();
    if (c.error) {
      ASSERT_FALSE(r);
      // Matches the beginning only, so any detail the parser appends after the expected text does
      // not matter.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      // A failed read must leave the rejected file as it was.
      EXPECT_EQ(read_text(file()), c.text);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The accepted Force cases both carry 3; the Auto ones have no value to check.
    if (r->orientation_override.mode == Mode::Force) {
      EXPECT_EQ(r->orientation_override.value, 3);
    }
    EXPECT_TRUE(r->apply_to_ftp);
    EXPECT_FALSE(r->apply_to_ccapi);
    EXPECT_FALSE(r->last_acquisition_method);  // missing or null
  }

  // A directory in the file's place makes reading and writing both fail, which gives each its own
  // error prefix to check.
  fs::remove(file());
  fs::create_directories(file());
  auto unreadable = read_capture_settings();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Erreur lecture capture_settings: Is a directory (os error 21)");
  auto w = update_capture_settings_body(sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("Erreur écriture capture_settings: ", 0), 0u) << w.error();
}

// The orientation selector sends only the three required keys; that must not erase the
// method chosen last or the folder the hot-folder watcher recorded.
TEST_F(CaptureSettingsTest, UpdateKeepsTheKeysItIsNotGiven) {
  ASSERT_TRUE(update_capture_settings_body(sample()));
  auto r = merge_capture_settings(json::parse(
      R"({"orientationOverride":{"mode":"RotateFromExif","value":180},"applyToFtp":true,"applyToCcapi":false})"));
  ASSERT_TRUE(r) << r.error();
  // Starting from the stored sample, only the three keys sent are changed, so the comparison fails
  // if the method or the folder was lost.
  CaptureSettings expected = sample();
  expected.orientation_override = {Mode::RotateFromExif, 180};
  expected.apply_to_ftp = true;
  expected.apply_to_ccapi = false;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*read_capture_settings(), expected);

  // A key given as null is cleared; a key given with a text replaces the stored one.
  r = merge_capture_settings(json::parse(
      R"({"orientationOverride":{"mode":"Auto"},"applyToFtp":true,"applyToCcapi":true,"lastAcquisitionMethod":null,"hotfolderWatchPath":"/autre"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->last_acquisition_method);
  EXPECT_EQ(r->hotfolder_watch_path, "/autre");
  EXPECT_EQ(*read_capture_settings(), *r);

  // A damaged file is replaced from the defaults.
  write_text(file(), "{ damaged");
  r = merge_capture_settings(json::parse(
      R"({"orientationOverride":{"mode":"Force","value":8},"applyToFtp":false,"applyToCcapi":true})"));
  ASSERT_TRUE(r) << r.error();
  // The earlier "/autre" is gone: nothing of the previous settings is recovered once the file no
  // longer parses.
  EXPECT_FALSE(r->hotfolder_watch_path);
  EXPECT_EQ(*read_capture_settings(), *r);
}

}  // namespace
}  // namespace zv::settings
