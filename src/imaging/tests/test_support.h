// Shared by the export processor's tests: a scratch folder per test, files, and the outside
// tools (exiftool, exiv2, identify, vips) run through the shell.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::imaging::test_support {

namespace fs = std::filesystem;

// The tool's standard output; the test fails when it exits with an error.
inline std::string run_tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

inline std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// exiftool's JSON view of one file's tags, grouped by location ("IFD0:Orientation").
inline json exiftool_tags(const fs::path& p) {
  const auto out = run_tool("exiftool -G1 -a -s -n -json " + shell_quoted(p));
  auto j = json::parse(out, nullptr, false);
  if (!j.is_array() || j.empty()) {
    ADD_FAILURE() << "exiftool output: " << out;
    return json::object();
  }
  return j[0];
}

// A scratch folder, removed with the test.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zv-export-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A smooth colour picture, so that JPEG artefacts stay small.
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 3];
      p[0] = std::uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = std::uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
    }
  return px;
}

}  // namespace zv::imaging::test_support
