/*
 * Checks path_exists, open_in_explorer and the file URIs handed to the file manager.
 * ZELVIO_HEADLESS_OPEN chooses the route: with 1 a request is only recorded in the process, with 0
 * programs are started. For the second route PATH names only a folder of the test's own, so shell
 * scripts stand in for dbus-send and xdg-open. They write their arguments to .out files, which the
 * tests read back.
 */
#include "zelvio/settings/explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zelvio/host/shell_open.h"

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, which is not the same as setting it to
    // an empty value.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the pointer, not a copy, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-explorer-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    // The space and the comma are there to show the encoding: they become %20 and %2C in the URI.
    file_ = dir_ / "photo 1,a.jpg";
    std::ofstream(file_) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits for a detached child to have written its file.
  std::string wait_for(const fs::path& p) {
    // Waits at most 100 times 50 ms, about 5 seconds. If the file never comes, the read gives an
    // empty text and the caller's comparison fails.
    for (int i = 0; i < 100 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The shell creates the file before printf fills it, so it gets a moment more to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return slurp(p);
  }
  // A stand-in program in the test's bin folder that writes its arguments and ZELVIO_OPEN_DIR.
  void fake_program(const std::string& name, int exit_code) {
    fs::create_directories(dir_ / "bin");
    const fs::path p = dir_ / "bin" / name;
    // The interpreter and the output file are given by full path, so the script works although
    // PATH holds only the bin folder. Each argument takes a line, followed by the dir= line.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"dir=$ZELVIO_OPEN_DIR\" > \""
                     << (dir_ / name).string() << ".out\"\nexit " << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path dir_, file_;
};

TEST_F(ExplorerTest, PathExists) {
  fs::create_symlink(file_, dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // In the case with a NUL byte, the length 8 covers the NUL and the seven characters of
  // "/absent". Cut at the NUL, the path would name the existing folder and wrongly be found.
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir_.string(), true},
      {file_.string(), true},
      {(dir_ / "link").string(), true},
      {(dir_ / "dangling").string(), false},  // links are followed
      {(dir_ / "absent").string(), false},
      {(file_ / "below-a-file").string(), false},
      {"", false},
      {dir_.string() + std::string("\0/absent", 8), false},
      {"/no-such-drive/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
}

TEST_F(ExplorerTest, HeadlessRecordsFolderOrRevealNeverAnOpenOfTheFile) {
  ScopedEnv headless("ZELVIO_HEADLESS_OPEN", "1");
  // The record is shared by the whole process, so only entries past this count belong to the test.
  const auto before = host::recorded_open_requests().size();
  ASSERT_TRUE(open_in_explorer(file_.string()));
  ASSERT_TRUE(open_in_explorer(dir_.string()));
  ASSERT_TRUE(open_in_explorer((dir_ / "not-there").string()));  // still handed over
  auto all = host::recorded_open_requests();
  ASSERT_EQ(all.size(), before + 3);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto i = before; i < all.size(); ++i) got.emplace_back(all[i].kind, all[i].target);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"reveal", file_.string()},
                     {"folder", dir_.string()},
                     {"folder", (dir_ / "not-there").string()}}));
}

TEST_F(ExplorerTest, DesktopRevealsAFileThroughTheFileManager) {
  ScopedEnv desktop("ZELVIO_HEADLESS_OPEN", "0");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  fake_program("dbus-send", 0);
  fake_program("xdg-open", 0);
  ASSERT_TRUE(open_in_explorer(file_.string()));
  // Read without waiting: dbus-send has to have finished by now, since its exit code decides
  // whether xdg-open is needed.
  const std::string call = slurp(dir_ / "dbus-send.out");
  EXPECT_NE(call.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << call;
  // dbus-send separates array elements by commas, so a bare comma in the name would split the URI
  // in two.
  EXPECT_NE(call.find("array:string:file://" + dir_.string() + "/photo%201%2Ca.jpg\n"),
            std::string::npos)
      << call;
  EXPECT_NE(call.find("dir=" + dir_.string() + "\n"), std::string::npos) << call;
  // Absence cannot be waited for, so a wrongly started xdg-open gets 200 ms to leave its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.out"));  // the file manager answered
}

TEST_F(ExplorerTest, WithoutTheFileManagerServiceTheFolderGoesToXdgOpen) {
  ScopedEnv desktop("ZELVIO_HEADLESS_OPEN", "0");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  fake_program("dbus-send", 1);  // no FileManager1 on the bus
  fake_program("xdg-open", 0);
  ASSERT_TRUE(open_in_explorer(file_.string()));
  // Its folder is opened, never the file itself.
  EXPECT_EQ(wait_for(dir_ / "xdg-open.out"), dir_.string() + "\ndir=" + dir_.string() + "\n");

  // Otherwise wait_for would return at once with the output of the first call.
  fs::remove(dir_ / "xdg-open.out");
  ASSERT_TRUE(open_in_explorer(dir_.string()));
  EXPECT_EQ(wait_for(dir_ / "xdg-open.out"), dir_.string() + "\ndir=" + dir_.string() + "\n");
  // Each run overwrites the .out file, so this is the second call: a folder is asked for with
  // ShowFolders, not ShowItems.
  EXPECT_NE(slurp(dir_ / "dbus-send.out").find("org.freedesktop.FileManager1.ShowFolders\n"),
            std::string::npos);
}

TEST_F(ExplorerTest, NoProgramToStartGivesTheMessage) {
  ScopedEnv desktop("ZELVIO_HEADLESS_OPEN", "0");
  // This folder is never created, so neither program can be found.
  ScopedEnv path("PATH", (dir_ / "empty-bin").string());
  auto s = open_in_explorer(dir_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Erreur ouverture dossier: No such file or directory (os error 2)");
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  // Encoding goes byte by byte: é is two bytes in UTF-8 and becomes %C3%A9, and a percent sign
  // becomes %25.
  EXPECT_EQ(host::file_uri("/tmp/a b,c%é~_.-/x"), "file:///tmp/a%20b%2Cc%25%C3%A9~_.-/x");
  EXPECT_EQ(host::file_uri("/"), "file:///");
}

}  // namespace
}  // namespace zv::settings
