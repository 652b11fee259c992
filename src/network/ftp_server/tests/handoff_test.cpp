#include "handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << bytes;
}

// The same name sent again, however the client writes it (the same bytes over the old file, a
// rename onto it, an append, a removal), no longer matches what the worker imported; a file left
// alone does.
TEST(UploadStamp, TellsTheImportedFileFromOneSentAgain) {
  const auto dir = fs::temp_directory_path() / ("zv-ftp-stamp-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto p = dir / "DSC_0008.JPG";
  struct Case {
    const char* what;
    void (*change)(const fs::path&);
    bool same;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"same bytes rewritten", [](const fs::path& f) { write(f, "photo"); }, false},
      {"another file renamed onto it",
       [](const fs::path& f) {
         write(f.parent_path() / "x.tmp", "photo");
         fs::rename(f.parent_path() / "x.tmp", f);
       },
       false},
      {"appended", [](const fs::path& f) { write(f, "!", std::ios::app); }, false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false},
  };
  for (const auto& c : cases) {
    write(p, "photo");
    const auto before = stamp_upload(p);
    ASSERT_TRUE(before) << c.what;
    // Past the file system's timestamp granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(p);
    EXPECT_EQ(stamp_upload(p) == before, c.same) << c.what;
  }
  fs::create_symlink(dir / "DSC_0008.JPG", dir / "link.JPG");
  EXPECT_FALSE(stamp_upload(dir / "link.JPG"));
  EXPECT_FALSE(stamp_upload(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::ftp_server
