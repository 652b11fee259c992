/*
 * Runs the BLAKE3 and SHA-256 file hashes on small generated files and compares them with what
 * b3sum and sha256sum print for the same paths. Other tests check that a digest depends on the
 * bytes alone and that failures come back as exact error text. The fixture gives each test an
 * empty folder and removes it afterwards, and the comparison needs both command-line tools to be
 * installed.
 */
#include "zelvio/imaging/hashes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

// The first word a command prints for a file (b3sum, sha256sum).
std::string tool_digest(const std::string& tool, const fs::path& p) {
  const std::string cmd = tool + " '" + p.string() + "'";
  // popen starts a shell, so a missing tool still gives a stream, only an empty one. The digest is
  // then "" and the comparison fails rather than being skipped.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  std::string s(buf, n);
  return s.substr(0, s.find(' '));
}

class Hashes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvio-hashes-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed to a hash.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(Hashes, MatchTheReferenceToolsAcrossBufferBoundaries) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  std::string big(3 * 65536 + 8191, '\0');  // neither buffer size divides it
  for (char& c : big) c = char(rng());
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""}, {"one", "a"}, {"exact64k", big.substr(0, 65536)}, {"big", big}};
  for (const auto& [name, bytes] : files) {
    const fs::path p = write(name, bytes);
    auto b3 = compute_raw_content_hash(p);
    auto sha = compute_proxy_sha256(p);
    ASSERT_TRUE(b3.ok() && sha.ok()) << name;
    EXPECT_EQ(*b3, tool_digest("b3sum", p)) << name;
    EXPECT_EQ(*sha, tool_digest("sha256sum", p)) << name;
    for (const std::string* d : {&*b3, &*sha}) {
      EXPECT_EQ(d->size(), 64u);
      EXPECT_EQ(d->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // The standard digests of the empty input.
  EXPECT_EQ(*compute_raw_content_hash(dir_ / "empty"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(*compute_proxy_sha256(dir_ / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Hashes, NameTheBytesNotTheFile) {
  fs::create_directories(dir_ / "other");
  const std::string bytes(100000, 'z');
  std::string changed = bytes;
  // The changed byte lies past the first 65536, so a hash of only the first 64 KiB would miss it.
  changed[77777] = 'y';
  auto a = compute_raw_content_hash(write("a.nef", bytes));
  auto b = compute_raw_content_hash(write("other/b.jpg", bytes));
  auto c = compute_raw_content_hash(write("c.nef", changed));
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST_F(Hashes, UnreadableFilesAreIoErrors) {
  for (auto r :
       {compute_raw_content_hash(dir_ / "missing"), compute_proxy_sha256(dir_ / "missing")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Erreur I/O: No such file or directory (os error 2)");
  }
  // A folder opens but cannot be read.
  auto dir = compute_raw_content_hash(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Erreur I/O: Is a directory (os error 21)");
}

}  // namespace
}  // namespace zv::imaging
