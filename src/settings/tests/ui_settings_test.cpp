#include "zelvio/settings/ui_settings.h"

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

class UiSettingsTest : public test_env::SettingsEnv {
 protected:
  fs::path file() const { return config / "ui_settings.json"; }
};

TEST_F(UiSettingsTest, NoFileGivesForegroundAndWritesNothing) {
  EXPECT_TRUE(get_ui_settings().splash_foreground);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UiSettingsTest, ReadsFileByTheStrictRules) {
  struct Case {
    const char* text;
    bool expected;
    bool warns;
  };
  const Case cases[] = {
      {"{}", true, false},
      {"{\"splashForeground\": false}", false, false},
      {"{\"splashForeground\":false,\"other\":1}\n\t ", false, false},  // unknown key, blanks
      {"false", true, true},                                           // not an object
      {"{\"splashForeground\": \"no\"}", true, true},
      {"{\"splashForeground\": null}", true, true},
      {"{\"splashForeground\":false,\"splashForeground\":false}", true, true},
      {"{\"splashForeground\": false} x", true, true},  // trailing data
      {"", true, true},
      {"{\"splashForeground\": false, \"n\": \"\xff\"}", true, false},  // not UTF-8: silent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    write_text(file(), c.text);
    EXPECT_EQ(get_ui_settings().splash_foreground, c.expected);
    EXPECT_EQ(logs.count("[zelvio_lib::settings::ui_settings][WARN] [UiSettings] " +
                         file().string() + " illisible ("),
              c.warns ? 1 : 0);
    EXPECT_EQ(read_text(file()), c.text);  // reading never repairs
  }
}

TEST_F(UiSettingsTest, UpdateWritesTheSingleKeyAndReadsBack) {
  write_text(config / "ui_settings.json", "{\"splashForeground\": true, \"gone\": 1}");
  auto r = update_ui_settings(UiSettings{false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->splash_foreground);
  EXPECT_EQ(read_text(file()), "{\n  \"splashForeground\": false\n}");
  EXPECT_EQ(logs.count("[zelvio_lib::settings::ui_settings][INFO] [UiSettings] "
                       "splash_foreground = false"),
            1);
  EXPECT_FALSE(get_ui_settings().splash_foreground);
  ASSERT_TRUE(update_ui_settings(UiSettings{true}));
  EXPECT_TRUE(get_ui_settings().splash_foreground);
}

TEST_F(UiSettingsTest, UpdateFailureNamesTheFile) {
  fs::create_directories(file());  // a folder where the file should be
  auto r = update_ui_settings(UiSettings{false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Erreur écriture " + file().string() + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(get_ui_settings().splash_foreground);
}

}  // namespace
}  // namespace zv::settings
