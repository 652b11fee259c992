// A throw-away machine for the settings tests: ProgramData, HOME and the XDG folders under one
// temporary folder, and the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"

namespace zv::settings {
// Test files of this folder share the short name.
namespace fs = std::filesystem;
}  // namespace zv::settings

namespace zv::settings::test_env {

using log::LogCapture;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log lines written while it lives, as "[target][LEVEL] message" (the time dropped).

// Points the known folders at a fresh temporary tree; the configuration folder is
// root/ProgramData/zelvio.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvio-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ProgramData", (root / "ProgramData").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    unsetenv("ZELVIO_SCREEN_SIZE");
    unsetenv("DISPLAY");
    config = root / "ProgramData" / "zelvio";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path config;
  LogCapture logs;
};

}  // namespace zv::settings::test_env
