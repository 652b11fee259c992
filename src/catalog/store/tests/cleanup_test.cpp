#include "zelvio/catalog/store/cleanup.h"

#include "trash_fixture.h"

namespace zv::catalog::testing {
namespace {

class CleanupTest : public CatalogTest {
 protected:
  std::uint64_t cleanup() {
    auto r = catalog_cleanup_empty_folders(*m);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : 999;
  }
  void dirs(const fs::path& base, std::initializer_list<const char*> subs) {
    for (const char* s : subs) fs::create_directories(base / s);
  }
};

TEST_F(CleanupTest, LegacyLayout) {
  patient("p1");
  session("s1", "p1");
  dirs(root / "media/p1/s1", {"raw", "proxy", "thumb"});
  // raw, proxy, thumb, the session folder found gone, the patient folder found gone.
  EXPECT_EQ(cleanup(), 5u);
  EXPECT_FALSE(fs::exists(root / "media/p1"));
  EXPECT_TRUE(fs::exists(root / "media"));

  dirs(root / "media/p1/s1", {"proxy"});
  file("media/p1/s1/raw/keep.cr2");
  file("media/p1/s1/thumb");  // a file bearing a folder's name
  EXPECT_EQ(cleanup(), 1u);   // proxy only
  EXPECT_TRUE(fs::exists(root / "media/p1/s1/raw/keep.cr2"));
  EXPECT_TRUE(fs::is_regular_file(root / "media/p1/s1/thumb"));
  EXPECT_FALSE(fs::exists(root / "media/p1/s1/proxy"));
}

TEST_F(CleanupTest, CurrentLayoutStopsAtMedia) {
  patient("p1");
  session("s1", "p1");
  session("s2", "p1");
  dirs(root / "media/patients/p1/sessions/s1", {"raw", "proxy", "thumbs"});
  file("media/patients/p1/sessions/s2/raw/keep.cr2");
  cleanup();
  EXPECT_FALSE(fs::exists(root / "media/patients/p1/sessions/s1"));
  EXPECT_TRUE(fs::exists(root / "media/patients/p1/sessions/s2/raw/keep.cr2"));

  fs::remove_all(root / "media/patients/p1/sessions/s2");
  cleanup();
  // Everything below it was empty; the media folder itself stays.
  EXPECT_FALSE(fs::exists(root / "media/patients"));
  EXPECT_TRUE(fs::is_directory(root / "media"));
  EXPECT_EQ(cleanup(), 0u);
}

TEST_F(CleanupTest, HostileIdsAndChainBounds) {
  // Patient "" would name the media folder, ".." the root.
  patient("");
  patient("..");
  session("s", "");
  session("cat", "..");
  dirs(root / "media/s", {"raw", "proxy", "thumb"});
  dirs(dir / "cat", {"raw"});
  fs::create_directories(dir / "outside/empty");
  EXPECT_EQ(cleanup(), 0u);
  EXPECT_TRUE(fs::exists(root / "media/s/raw"));
  EXPECT_TRUE(fs::exists(root / "raw"));

  // The chain: a missing folder is success; nothing at or above the stop is removed.
  EXPECT_TRUE(remove_empty_folder_chain(root / "media/none", root / "media"));
  EXPECT_TRUE(remove_empty_folder_chain(dir / "outside/empty", root / "media"));
  EXPECT_TRUE(fs::exists(dir / "outside/empty"));
  fs::create_directories(root / "media/a/b");
  EXPECT_TRUE(remove_empty_folder_chain(root / "media/a/b", root / "media"));
  EXPECT_FALSE(fs::exists(root / "media/a"));
  EXPECT_TRUE(fs::exists(root / "media"));
  file("media/full/x");
  EXPECT_FALSE(remove_empty_folder_chain(root / "media/full", root / "media"));
}

}  // namespace
}  // namespace zv::catalog::testing
