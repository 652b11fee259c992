// The content hashes against the reference tools b3sum and sha256sum.
#include "zelvio/core/hashing/hashing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace zv::hashing {
namespace {

namespace fs = std::filesystem;

// The first word the tool prints for the file, or a text that no digest equals.
std::string tool_digest(const std::string& tool, const fs::path& file) {
  // Standard error joins the output, so when the tool cannot run, the shell's message comes back
  // in place of a digest and shows in the failed comparison.
  const std::string command = tool + " '" + file.string() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "cannot run " + tool;
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  // Both tools print the digest, blanks, then the file name; output without a blank is returned
  // whole, since find then gives npos.
  return out.substr(0, out.find(' '));
}

// Writes the sample files afresh for each test and keeps their bytes in memory, so that file and
// in-memory hashes can be compared. paths[i] and contents[i] belong to the same sample, and tests
// pick samples by index, so the order of the table matters.
class HashingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv-hashing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A fixed seed gives the same bytes in every run, so a mismatch can be reproduced.
    std::mt19937 rng(20240601);
    auto bytes = [&rng](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = char(rng());
      return s;
    };
    // Sizes around BLAKE3's 1 KiB chunks and 64 KiB reads, and past 1 MiB.
    const std::pair<const char*, std::string> files[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"chunk_edge", bytes(1025)},
        {"read_edge", bytes(64 * 1024 + 1)},
        {"large", bytes((1 << 20) + 12345)},
        {"larger", bytes(3 * (1 << 20) + 7)},
    };
    for (const auto& [name, content] : files) {
      // The unnamed stream is closed at the end of this statement, so the bytes are in the file
      // before anything hashes it.
      std::ofstream(dir / name, std::ios::binary) << content;
      paths.push_back(dir / name);
      contents.push_back(content);
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::vector<fs::path> paths;
  std::vector<std::string> contents;
};

TEST_F(HashingTest, FilesMatchTheReferenceTools) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    auto b3 = hash_file_blake3(paths[i]);
    ASSERT_TRUE(b3) << b3.error();
    EXPECT_EQ(*b3, tool_digest("b3sum", paths[i]));
    EXPECT_EQ(b3->size(), 64u);
    auto sha = hash_file_sha256(paths[i]);
    ASSERT_TRUE(sha) << sha.error();
    EXPECT_EQ(*sha, tool_digest("sha256sum", paths[i]));
    EXPECT_EQ(blake3_hex(contents[i]), *b3);
    EXPECT_EQ(sha256_hex(contents[i]), *sha);
  }
  // Known answers of the empty input.
  EXPECT_EQ(blake3_hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(HashingTest, ReadSizeAndFeedingDoNotChangeTheDigest) {
  const fs::path& large = paths[4];
  const std::string expected = hash_file_blake3(large).value();
  // The sample has 1,060,921 bytes: reads of 7 leave 1 byte for the last, reads of 1000 leave 921,
  // and 2 MiB exceeds the whole file.
  for (std::size_t chunk :
       {std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(1) << 21})
    EXPECT_EQ(hash_file_blake3(large, chunk).value(), expected) << chunk;
  EXPECT_EQ(hash_file_sha256(large, 3).value(), hash_file_sha256(large).value());

  // Finalising in the middle leaves the hasher usable.
  const std::string& data = contents[4];
  Blake3 b;
  Sha256 s;
  // 5000 bytes end inside a block for both hashes: SHA-256 has taken 78 blocks of 64 bytes and
  // holds 8 more, which finalising must leave in place.
  b.update(data.substr(0, 5000));
  s.update(data.substr(0, 5000));
  EXPECT_EQ(b.finalize_hex(), blake3_hex(data.substr(0, 5000)));
  EXPECT_EQ(s.finalize_hex(), sha256_hex(data.substr(0, 5000)));
  b.update(data.substr(5000));
  s.update(data.substr(5000));
  EXPECT_EQ(b.finalize_hex(), expected);
  EXPECT_EQ(s.finalize_hex(), hash_file_sha256(large).value());
}

TEST_F(HashingTest, ReadFailuresAnswerTheSystemText) {
  auto missing = hash_file_blake3(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Linux lets a folder be opened read-only and refuses the read itself, with EISDIR (21).
  auto folder = hash_file_sha256(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zv::hashing
