/*
 * Checks how the splash setting is read, kept between calls and written, by changing a real file
 * and comparing the answers and log lines. The first tests look at a single read or write:
 * defaults, refused text, exact bytes. The later ones go after the kept answer, changing the file
 * or its folder behind the reader's back. Parse counts are compared only after let_settle(), since
 * a freshly changed file may be parsed again.
 */
#include "zelvio/settings/ui_settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "settings_file.h"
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
  // Rows that expect true although the text says false are refused files falling back to the
  // default. The repeated key holds false twice and still gives true: the whole record is refused,
  // not just the second value.
  const Case cases[] = {
      {"{}", true, false},
      {"{\"splashForeground\": false}", false, false},
      {"{\"splashForeground\":false,\"other\":1}\n\t ", false, false},  // unknown key, blanks
      {"false", true, true},                                            // not an object
      {"{\"splashForeground\": \"no\"}", true, true},
      {"{\"splashForeground\": null}", true, true},
      {"{\"splashForeground\":false,\"splashForeground\":false}", true, true},
      {"{\"splashForeground\": false} x", true, true},  // trailing data
      {"", true, true},
      {"{\"splashForeground\": false, \"n\": \"\xff\"}", true, false},  // not UTF-8: silent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every row uses the same path, so warnings left from earlier rows would be counted too.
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
  // The extra key must vanish: an update writes the whole record anew and merges nothing from the
  // old file.
  write_text(config / "ui_settings.json", "{\"splashForeground\": true, \"gone\": 1}");
  auto r = update_ui_settings(UiSettings{false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->splash_foreground);
  EXPECT_EQ(read_text(file()), "{\n  \"splashForeground\": false\n}");
  EXPECT_EQ(logs.count("[zelvio_lib::settings::ui_settings][INFO] [UiSettings] "
                       "splash_foreground = false"),
            1);
  // The update hands back its argument and does not touch the kept value, so this read is what
  // proves the file's content, and the one after the second update proves that a kept false gives
  // way.
  EXPECT_FALSE(get_ui_settings().splash_foreground);
  ASSERT_TRUE(update_ui_settings(UiSettings{true}));
  EXPECT_TRUE(get_ui_settings().splash_foreground);
}

// Lets the file's change time fall behind the clock by more than what the reader trusts.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  // ASSERT needs a function returning void; here a failed stat is reported and the caller gets a
  // zero time.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

void set_mtime(const fs::path& p, struct timespec t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// An unchanged file is parsed once; an edit that keeps the size and the second of the
// modification time (in place, or a new file renamed over it with the old time copied) is
// still seen at the next call.
TEST_F(UiSettingsTest, KeepsTheParsedFileUntilItChanges) {
  // The second blank before true makes up for its missing letter: both texts are 27 bytes, so the
  // size cannot give the edit away.
  const std::string off = "{\"splashForeground\": false}", on = "{\"splashForeground\":  true}";
  ASSERT_EQ(off.size(), on.size());
  write_text(file(), off);
  let_settle();
  EXPECT_FALSE(get_ui_settings().splash_foreground);
  const auto parses = settings_parses();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(get_ui_settings().splash_foreground);
  EXPECT_EQ(settings_parses(), parses);

  struct Edit {
    const char* how;
    bool in_place;
    long ns_step;
  };
  const Edit edits[] = {{"in place, a nanosecond later", true, 1},
                        {"renamed over, same time", false, 0}};
  bool expected = false;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.how);
    let_settle();
    EXPECT_EQ(get_ui_settings().splash_foreground, expected);  // settled and kept again
    // Goes from false to true for the in-place edit and back to false for the rename, so an answer
    // kept from before either edit is the wrong one.
    expected = !expected;
    struct timespec t = mtime_of(file());
    // Wraps without carrying into the seconds: 999999999 + 1 gives 0, which still differs and
    // stays in the range utimensat accepts.
    t.tv_nsec = (t.tv_nsec + e.ns_step) % 1'000'000'000;
    if (e.in_place) {
      write_text(file(), expected ? on : off);
    } else {
      write_text(config / "edited.tmp", expected ? on : off);
      fs::rename(config / "edited.tmp", file());
    }
    // Has to follow the write, which stamps the current time. Setting the time also moves the
    // file's change time to now, and that one cannot be put back.
    set_mtime(file(), t);
    EXPECT_EQ(get_ui_settings().splash_foreground, expected);
    let_settle();
    EXPECT_EQ(get_ui_settings().splash_foreground, expected);
  }
}

// What is kept between calls (an absent file above all) gives way to every change made in
// the folder by another program, and to another folder.
TEST_F(UiSettingsTest, AKeptAnswerGivesWayToChangesBehindItsBack) {
  EXPECT_TRUE(get_ui_settings().splash_foreground);  // absent: kept
  EXPECT_TRUE(get_ui_settings().splash_foreground);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool expected;
  };
  const fs::path other = root / "other";
  // Each step starts from what the one before left, and the expected values alternate, so a stale
  // answer fails at every step.
  const Step steps[] = {
      {"created", [&] { write_text(file(), "{\"splashForeground\": false}"); }, false},
      {"removed", [&] { fs::remove(file()); }, true},
      {"renamed in",
       [&] {
         write_text(config / "x.tmp", "{\"splashForeground\": false}");
         fs::rename(config / "x.tmp", file());
       },
       false},
      {"folder removed and made again",
       [&] {
         // The path and the environment stay the same, so only the folder check can end the kept
         // answer.
         fs::remove_all(config);
         fs::create_directories(config);
       },
       true},
      {"another folder",
       [&] {
         // Nothing changes in the first folder here; the new ProgramData value alters the key the
         // answer was kept under.
         fs::create_directories(other / "zelvio");
         write_text(other / "zelvio" / "ui_settings.json", "{\"splashForeground\": false}");
         setenv("ProgramData", other.c_str(), 1);
       },
       false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    EXPECT_EQ(get_ui_settings().splash_foreground, st.expected);
    EXPECT_EQ(get_ui_settings().splash_foreground, st.expected);
  }
}

TEST_F(UiSettingsTest, UpdateFailureNamesTheFile) {
  fs::create_directories(file());  // a folder where the file should be
  auto r = update_ui_settings(UiSettings{false});
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.error().rfind("Erreur écriture " + file().string() + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(get_ui_settings().splash_foreground);
}

}  // namespace
}  // namespace zv::settings
