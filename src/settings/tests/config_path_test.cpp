/*
 * Checks that config_dir() answers the zelvio folder under ProgramData, creating it when absent,
 * and that its first success in a process copies settings files over from the roaming folder. The
 * plain test calls it in the test process itself. Each migration scenario is a function that
 * builds a Machine, captures the log, counts faults in a Checks and returns the count, which the
 * fixture's tests turn into an exit code. Environment variables have to be set before the call
 * they are meant for, because the first successful call uses up the migration.
 */
#include "zelvio/settings/config_path.h"

#include <atomic>
#include <iostream>
#include <thread>

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

constexpr const char* kTarget = "[zelvio_lib::settings::config_path]";

TEST(ConfigDir, CreatesAMissingProgramDataFolderOnEveryCall) {
  test_env::LogCapture logs;
  char tmpl[] = "/tmp/zelvio-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // Two levels are missing here, so the call has to create the parent as well as its own folder.
  setenv("ProgramData", (root / "absent" / "pd").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "roaming").c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto d = config_dir();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, root / "absent" / "pd" / "zelvio");
    EXPECT_TRUE(fs::is_directory(*d));
    fs::remove_all(root / "absent");  // removed meanwhile: made again
  }

  // A regular file stands where the parent folder should be, so creation fails whatever the user's
  // rights. The message must start with the French prefix and still carry the system's error
  // number.
  write_text(root / "file", "x");
  setenv("ProgramData", (root / "file").c_str(), 1);
  auto bad = config_dir();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Erreur création dossier config: ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("(os error "), std::string::npos) << bad.error();
  fs::remove_all(root);
}

// The migration runs once per process, so each scenario below runs in a process of its own
// (re-executed, so that no earlier test of this binary has used the folder), reports its
// faults on standard error and exits with their number.
struct Checks {
  int failures = 0;
  // A failed check does not stop the scenario, so one run reports several faults. Later lines must
  // therefore guard themselves, as in `d && *d == m.config`.
  void expect(bool ok, const std::string& what) {
    if (ok) return;
    std::cerr << "check failed: " << what << "\n";
    ++failures;
  }
};

// Points the process at a private folder tree. Only root is created here; config and old_dir are
// just the paths the scenarios expect. The variables are not put back, which is harmless because
// the process ends with the scenario.
struct Machine {
  fs::path root, config, old_dir;
  Machine() {
    char tmpl[] = "/tmp/zelvio-migrate-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("ProgramData", (root / "pd").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    config = root / "pd" / "zelvio";
    old_dir = root / "home" / ".config" / "zelvio";
  }
  // Runs when the scenario returns, before std::exit is called with its result; std::exit itself
  // would not destroy local objects.
  ~Machine() { fs::remove_all(root); }
};

int migration_scenario() {
  Checks c;
  Machine m;
  test_env::LogCapture logs;
  write_text(m.old_dir / "proxy_settings.json", "old proxy");
  write_text(m.config / "proxy_settings.json", "current proxy");
  fs::create_directories(m.old_dir / "pdf_export_settings.json");  // cannot be copied
  write_text(m.old_dir / "keyboard_shortcuts.json", "old keys");
  write_text(m.old_dir / "ui_settings.json", "old ui");

  // A failing call does not use up the migration.
  setenv("ProgramData", (m.old_dir / "keyboard_shortcuts.json").c_str(), 1);
  c.expect(!config_dir(), "config_dir under a file fails");
  c.expect(logs.lines().empty(), "no migration on failure");
  // With a usable parent again, the next call is the first to succeed and has to do the whole
  // migration.
  setenv("ProgramData", (m.root / "pd").c_str(), 1);

  auto d = config_dir();
  c.expect(d && *d == m.config, "folder");
  c.expect(read_text(m.config / "proxy_settings.json") == "current proxy", "no overwrite");
  c.expect(read_text(m.config / "keyboard_shortcuts.json") == "old keys", "copied");
  c.expect(!fs::exists(m.config / "pdf_export_settings.json"), "failed copy leaves nothing");
  c.expect(!fs::exists(m.config / "ui_settings.json"), "other files stay");
  c.expect(read_text(m.old_dir / "keyboard_shortcuts.json") == "old keys", "source kept");
  const auto lines = logs.lines();
  // These are prefixes in the order of logging. The warning ends in system error text, whose "(os
  // error " part is looked for separately below.
  const std::vector<std::string> expected = {
      std::string(kTarget) + "[WARN] [ConfigPath] Erreur migration pdf_export_settings.json: ",
      std::string(kTarget) +
          "[INFO] [ConfigPath] Migré: " + (m.old_dir / "keyboard_shortcuts.json").string() + " → " +
          (m.config / "keyboard_shortcuts.json").string(),
      std::string(kTarget) +
          "[INFO] [ConfigPath] 1 fichier(s) migré(s) de AppData vers ProgramData",
  };
  c.expect(lines.size() == expected.size(), "three lines");
  // The shorter length bounds the loop, so a missing line counts as a fault above instead of being
  // read past the end.
  for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i)
    c.expect(lines[i].rfind(expected[i], 0) == 0, "line " + lines[i]);
  c.expect(!lines.empty() && lines[0].find("(os error ") != std::string::npos, "os error text");

  // Later calls copy nothing, whatever appeared meanwhile.
  fs::remove_all(m.old_dir / "pdf_export_settings.json");
  // The file that failed could be copied now, and the copied one is deleted next. A second
  // migration would show up as either of them in the config folder.
  write_text(m.old_dir / "pdf_export_settings.json", "old pdf");
  fs::remove(m.config / "keyboard_shortcuts.json");
  logs.clear();
  c.expect(bool(config_dir()), "second call");
  c.expect(!fs::exists(m.config / "pdf_export_settings.json"), "second call copies nothing");
  c.expect(!fs::exists(m.config / "keyboard_shortcuts.json"), "second call copies nothing");
  c.expect(logs.lines().empty(), "second call logs nothing");
  return c.failures;
}

// Eight threads make the first call together. The files are 256 KiB each so that copying takes a
// while, and a caller let through too early would find the last file short or absent. An absent
// file makes fs::file_size throw, which ends the process instead of letting it exit with 0.
int concurrent_first_calls_scenario() {
  Checks c;
  Machine m;
  test_env::LogCapture logs;
  for (const char* n :
       {"proxy_settings.json", "pdf_export_settings.json", "keyboard_shortcuts.json"})
    write_text(m.old_dir / n, std::string(256 * 1024, 'x'));
  // Holds the threads back until all eight exist, so that their calls overlap.
  std::atomic<bool> go{false};
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Every caller gets its answer only once the files are there.
      if (config_dir() && fs::file_size(m.config / "keyboard_shortcuts.json") == 256 * 1024)
        ++complete;
    });
  go = true;
  for (auto& t : threads) t.join();
  c.expect(complete == 8, "every caller saw the migrated files");
  // Three copy lines and a single count line show that one caller migrated while the others
  // waited.
  c.expect(logs.count("[ConfigPath] Migré: ") == 3, "each file copied once");
  c.expect(logs.count("[ConfigPath] 3 fichier(s) migré(s) de AppData vers ProgramData") == 1,
           "one count line");
  return c.failures;
}

int same_folder_scenario() {
  Checks c;
  Machine m;
  test_env::LogCapture logs;
  // The machine folder is the roaming folder itself, written differently.
  setenv("ProgramData", (m.root.string() + "/home/./.config/").c_str(), 1);
  write_text(m.old_dir / "proxy_settings.json", "p");
  auto d = config_dir();
  c.expect(d && fs::equivalent(*d, m.old_dir), "folder is the roaming one");
  c.expect(logs.lines().empty(), "nothing migrated, nothing logged");
  return c.failures;
}

int no_roaming_folder_scenario() {
  Checks c;
  Machine m;
  test_env::LogCapture logs;
  // Machine has just set both variables, so they are removed after it is built. Without them no
  // roaming folder can be worked out; that costs one warning and must not fail config_dir()
  // itself.
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  c.expect(bool(config_dir()), "config_dir still answers");
  c.expect(logs.lines() == std::vector<std::string>{std::string(kTarget) +
                                                    "[WARN] [ConfigPath] Migration depuis AppData "
                                                    "échouée: Pas de config_dir"},
           "warning");
  return c.failures;
}

class MigrationTest : public ::testing::Test {
 protected:
  // The other style, "fast", only forks the running process, and the child would inherit a
  // migration already used up by the ConfigDir test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MigrationTest, CopiesMissingFilesOnceWithoutOverwriting) {
  EXPECT_EXIT(std::exit(migration_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MigrationTest, ConcurrentFirstCallersWaitForOneMigration) {
  EXPECT_EXIT(std::exit(concurrent_first_calls_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MigrationTest, SkippedWhenTheFoldersAreTheSame) {
  EXPECT_EXIT(std::exit(same_folder_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MigrationTest, WarnsWhenTheRoamingFolderIsUnknown) {
  EXPECT_EXIT(std::exit(no_roaming_folder_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv::settings
