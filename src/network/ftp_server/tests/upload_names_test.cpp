#include "upload_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("zv-ftp-names-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Folder() { fs::remove_all(dir); }
  fs::path put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Three files sent under one name keep their own bytes under three names; none replaces another.
TEST(MoveToFreeName, NeverReplacesAFile) {
  Folder f;
  std::vector<fs::path> placed;
  for (const char* bytes : {"first", "second", "third"}) {
    auto to = move_to_free_name(f.put(new_private_upload_name(), bytes), f.dir / "CAM_0006.JPG");
    ASSERT_TRUE(to) << to.error();
    placed.push_back(*to);
  }
  EXPECT_EQ(placed[0].filename(), "CAM_0006.JPG");
  EXPECT_EQ(placed[1].filename(), "CAM_0006 (1).JPG");
  EXPECT_EQ(placed[2].filename(), "CAM_0006 (2).JPG");
  EXPECT_EQ(f.read(placed[0]), "first");
  EXPECT_EQ(f.read(placed[1]), "second");
  EXPECT_EQ(f.read(placed[2]), "third");
  // Only the three are left: no private name stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir), fs::directory_iterator()), 3);
  EXPECT_FALSE(move_to_free_name(f.dir / "missing", f.dir / "x.jpg"));
}

// A name held by an upload that never arrived whole goes to a whole one sent under it; in every
// other case both files stay as they were.
TEST(TakeNameFromIncomplete, OnlyAWholeUploadOverAnIncompleteOne) {
  const std::string whole = "\xff\xd8 whole picture \xff\xd9";
  const std::string cut = "\xff\xd8 cut pict";
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> held;  // nothing: a folder holds the name
    std::string sent;
    bool taken;
  };
  const Case cases[] = {
      {"cut, sent again whole", "RETRY_0001.JPG", cut, whole, true},
      {"whole, sent again", "RETRY_0001.JPG", whole, "\xff\xd8 other \xff\xd9", false},
      {"cut, sent again cut", "RETRY_0001.JPG", cut, cut + "ure", false},
      {"cut, sent again empty", "RETRY_0001.JPG", cut, "", false},
      {"a kind without a check", "CLIP_0001.MOV", "short", "longer", false},
      {"a folder", "DCIM", std::nullopt, whole, false},
  };
  for (const auto& c : cases) {
    Folder f;
    if (c.held)
      f.put(c.name, *c.held);
    else
      fs::create_directory(f.dir / c.name);
    const auto numbered = f.put(numbered_name(c.name, 1).string(), c.sent);
    EXPECT_EQ(take_name_from_incomplete(numbered, f.dir / c.name), c.taken) << c.what;
    if (c.taken) {
      EXPECT_EQ(f.read(f.dir / c.name), c.sent) << c.what;
      EXPECT_FALSE(fs::exists(numbered)) << c.what;
    } else {
      if (c.held)
        EXPECT_EQ(f.read(f.dir / c.name), *c.held) << c.what;
      else
        EXPECT_TRUE(fs::is_directory(f.dir / c.name)) << c.what;
      EXPECT_EQ(f.read(numbered), c.sent) << c.what;
    }
  }
  Folder f;
  EXPECT_FALSE(take_name_from_incomplete(f.put("a.jpg", whole), f.dir / "missing.jpg"));
}

// The name goes only while it still holds the file that was checked: a file that took it since
// (another upload's, placed meanwhile) keeps it, and the whole upload keeps its own name.
TEST(TakeNameFromIncomplete, LeavesAFileThatTookTheNameAfterTheCheck) {
  const std::string whole = "\xff\xd8 whole picture \xff\xd9";
  Folder f;
  const auto wanted = f.put("RETRY_0001.JPG", "\xff\xd8 cut pict");
  const auto checked = stamp_file(wanted, /*follow_links=*/false);
  ASSERT_TRUE(checked);
  fs::rename(f.put("other", "\xff\xd8 another cut picture"), wanted);
  const auto upload = f.put("RETRY_0001 (1).JPG", whole);
  {
    const auto held = hold_name_changes();
    EXPECT_FALSE(replace_checked(upload, wanted, *checked));
  }
  EXPECT_EQ(f.read(wanted), "\xff\xd8 another cut picture");
  EXPECT_EQ(f.read(upload), whole);
  // The file under the name now is the one checked: the name goes to the whole upload.
  const auto now = stamp_file(wanted, /*follow_links=*/false);
  ASSERT_TRUE(now);
  {
    const auto held = hold_name_changes();
    EXPECT_TRUE(replace_checked(upload, wanted, *now));
  }
  EXPECT_EQ(f.read(wanted), whole);
  EXPECT_FALSE(fs::exists(upload));
}

TEST(KeepUploadLeftovers, MovesFilesIntoTheKeptFolderAndLeavesFolders) {
  Folder f;
  f.put("reste.jpg", "picture");
  fs::create_directories(f.dir / "DCIM");
  f.put("DCIM/inner.jpg", "inner");
  fs::create_directories(f.dir / kKeptFolderName);
  f.put(std::string(kKeptFolderName) + "/reste.jpg", "older");
  ASSERT_TRUE(keep_upload_leftovers(f.dir));
  EXPECT_FALSE(fs::exists(f.dir / "reste.jpg"));
  EXPECT_EQ(f.read(f.dir / kKeptFolderName / "reste.jpg"), "older");
  EXPECT_EQ(f.read(f.dir / kKeptFolderName / "reste (1).jpg"), "picture");
  EXPECT_EQ(f.read(f.dir / "DCIM" / "inner.jpg"), "inner");
  // A second start keeps what the first kept.
  ASSERT_TRUE(keep_upload_leftovers(f.dir));
  EXPECT_EQ(f.read(f.dir / kKeptFolderName / "reste (1).jpg"), "picture");
  // A missing folder is made.
  fs::remove_all(f.dir);
  ASSERT_TRUE(keep_upload_leftovers(f.dir));
  EXPECT_TRUE(fs::is_directory(f.dir));
}

TEST(PrivateUploadName, IsHiddenAndNeverTheSameTwice) {
  const auto a = new_private_upload_name(), b = new_private_upload_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_hidden_from_clients(a));
  EXPECT_TRUE(is_hidden_from_clients(kKeptFolderName));
  EXPECT_FALSE(is_hidden_from_clients("CAM_0006.JPG"));
  EXPECT_FALSE(is_hidden_from_clients(".zv-notes.txt"));
}

}  // namespace
}  // namespace zv::ftp_server
