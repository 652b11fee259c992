#include "zelvio/host/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder and its own XDG_RUNTIME_DIR and TMPDIR, given back after.
class DefaultBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
      if (const char* v = ::getenv(name)) saved_[name] = v;
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_paths_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
    fs::remove_all(root_);
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  fs::path root_;
  std::map<std::string, std::string> saved_;
};

TEST_F(DefaultBridgeTest, LiesInTheRuntimeFolderMadeOwnerOnly) {
  const fs::path run = root_ / "run";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  auto p = zv::host::default_bridge_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p.value(), run / "zelvio-bridge.sock");
  EXPECT_EQ(mode(run), 0700u);
  // A folder others may enter is narrowed, not taken as it is.
  ::chmod(run.c_str(), 0755);
  ASSERT_TRUE(zv::host::default_bridge_path());
  EXPECT_EQ(mode(run), 0700u);
  // A link is refused, with its path in the message.
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  ::setenv("XDG_RUNTIME_DIR", (root_ / "link").c_str(), 1);
  auto refused = zv::host::default_bridge_path();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "dossier d'exécution " + (root_ / "link").string() + " : lien symbolique refusé");
}

TEST_F(DefaultBridgeTest, WithoutARuntimeFolderLiesInThePrivateTemporaryRoot) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", root_.c_str(), 1);
  const fs::path private_root = root_ / ("zelvio-" + std::to_string(::getuid()));
  auto p = zv::host::default_bridge_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p.value(), private_root / "zelvio-bridge.sock");
  EXPECT_EQ(mode(private_root), 0700u);
  // The single-instance lock and socket sit beside it.
  EXPECT_EQ(zv::host::runtime_dir(), private_root);
}

}  // namespace
