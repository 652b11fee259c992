#include "zelvio/host/kvstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;
using zv::host::KvStore;

namespace {

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_kv_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(KvStoreTest, MissingFileIsEmptyAndDamagedFileIsAnError) {
  auto empty = KvStore::load(dir_ / "none" / "store.dat");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->keys().empty());
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  write(dir_ / "bad.dat", "{\"a\": 1,");
  auto bad = KvStore::load(dir_ / "bad.dat");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());

  write(dir_ / "array.dat", "[1, 2]");
  EXPECT_FALSE(KvStore::load(dir_ / "array.dat").ok());
}

TEST_F(KvStoreTest, SavedValuesLoadBack) {
  const auto file = dir_ / "sub" / "store.dat";
  auto s = KvStore::load(file);
  ASSERT_TRUE(s.ok());
  s->set("b", zv::json{{"x", 1}});
  s->set("a", "texte é");
  s->set("gone", 3);
  EXPECT_TRUE(s->erase("gone"));
  EXPECT_FALSE(s->erase("gone"));
  ASSERT_TRUE(s->save().ok());

  auto back = KvStore::load(file);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->get("a"), zv::json("texte é"));
  EXPECT_EQ(back->get("b"), (zv::json{{"x", 1}}));
  EXPECT_EQ(back->get("gone"), std::nullopt);
}

TEST_F(KvStoreTest, SaveIsOwnerOnlyAndReplacesTheFileWhole) {
  const auto file = dir_ / "store.dat";
  auto s = KvStore::load(file);
  ASSERT_TRUE(s.ok());
  s->set("k", "old");
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(mode(file), 0600u);
  const std::string old_text = read(file);

  // A reader holding the old file (here a second link to it) sees it whole and unchanged: the
  // new content arrives in a new file renamed over the old name, never written in place.
  ASSERT_EQ(::link(file.c_str(), (dir_ / "held").c_str()), 0);
  // A leftover temporary file from an interrupted save, readable by all, must not lend its mode.
  write(file.string() + ".tmp", "partial");
  ASSERT_EQ(::chmod((file.string() + ".tmp").c_str(), 0644), 0);

  s->set("k", std::string(100000, 'n'));
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(read(dir_ / "held"), old_text);
  EXPECT_EQ(mode(file), 0600u);
  // Nothing of the save is left beside the store, and the stranger's file is untouched.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"held", "store.dat", "store.dat.tmp"}));
  EXPECT_EQ(read(file.string() + ".tmp"), "partial");
  auto back = KvStore::load(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get("k"), zv::json(std::string(100000, 'n')));
}

TEST_F(KvStoreTest, FailedSaveKeepsTheOldFile) {
  const auto file = dir_ / "store.dat";
  auto s = KvStore::load(file);
  ASSERT_TRUE(s.ok());
  s->set("k", 1);
  ASSERT_TRUE(s->save().ok());
  const std::string before = read(file);
  // No byte may be written (RLIMIT_FSIZE 0, SIGXFSZ ignored): the save fails midway.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none{0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  s->set("k", 2);
  auto r = s->save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(read(file), before);
}

}  // namespace
