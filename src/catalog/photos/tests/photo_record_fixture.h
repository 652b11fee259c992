// A throw-away machine and catalogue for the photo record tests: ProgramData, HOME and the XDG
// folders under one temporary folder, a catalogue made by the real manager and held by a
// CatalogState as the program holds it, rows written directly, and real JPEG files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::catalog::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The temporary stream closes at the end of its statement, so the
// content is on disk for the next reader once the call returns.
inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A minimal EXIF block (APP1) holding orientation 1 and the given ISO value.
inline std::string exif_app1_with_iso(std::uint16_t iso) {
  auto u16 = [](std::string& s, std::uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, std::uint16_t(v & 0xFFFF));
    u16(s, std::uint16_t(v >> 16));
  };
  // One 12-byte directory entry: tag, type, a count of 1 and a four-byte value field. A 16-bit
  // value (type 3) fills the first two bytes and is padded with zeros, which keeps the offsets
  // below valid.
  auto entry = [&](std::string& s, std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(s, tag);
    u16(s, type);
    u32(s, 1);
    if (type == 3) {
      u16(s, std::uint16_t(value));
      u16(s, 0);
    } else {
      u32(s, value);
    }
  };
  // The explicit length keeps the NUL inside the literal, where the plain constructor would stop.
  std::string tiff = std::string("II*\0", 4);
  u32(tiff, 8);
  u16(tiff, 2);
  entry(tiff, 0x0112, 3, 1);
  // 38 = 8 header bytes + 2 for the entry count + 2 × 12 for the entries + 4 for the
  // next-directory link. A further entry here would move it by 12.
  entry(tiff, 0x8769, 4, 38);  // the Exif IFD right after this one
  u32(tiff, 0);
  u16(tiff, 1);
  entry(tiff, 0x8827, 3, iso);
  u32(tiff, 0);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // The length counts its own two bytes but not the marker: 6 + 56 + 2 = 64. It is written high
  // byte first, unlike the little-endian TIFF data.
  const std::size_t len = body.size() + 2;
  return std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + body;
}

// A real baseline JPEG of w × h pixels, optionally with an EXIF block carrying an ISO value.
inline std::string jpeg_bytes(std::uint32_t w, std::uint32_t h,
                              std::optional<std::uint16_t> iso = {}) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 0x80);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 80);
  EXPECT_TRUE(jpeg) << jpeg.error();
  std::string bytes(jpeg->begin(), jpeg->end());
  // Offset 2 lies just behind the two-byte start-of-image marker, so the EXIF block becomes the
  // first segment.
  if (iso) bytes.insert(2, exif_app1_with_iso(*iso));
  return bytes;
}

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    log::Config c;
    c.max_level = log::Level::debug;
    // The sink holds a pointer to this object, so the destructor resets the log before the lines
    // go away. The mutex covers lines logged from other threads.
    c.outputs.push_back([this](log::Level, std::string_view, const std::string& line) {
      std::lock_guard g(m_);
      lines_.push_back(line);
    });
    log::install(std::move(c));
  }
  ~LogLines() { log::reset(); }
  // Counts matching lines, not matches: a line that holds the text twice adds one.
  int count(const std::string& text) const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

class PhotoTest : public ::testing::Test {
 protected:
  // The environment is redirected before the proxy settings are written and the catalogue is made,
  // so that both land under the temporary folder.
  void SetUp() override {
    char tmpl[] = "/tmp/zelvio-photos-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "home" / ".local" / "share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "home" / ".cache").c_str(), 1);
    set_proxy_max(1920);
    root = dir / "cat";
    auto m = CatalogManager::create(new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(install_catalog(state, *m));
  }
  // The catalogue is closed before its folder is removed. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    close_catalog();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Ignores poisoning, so it still works after a test has thrown while holding the lock. db() must
  // not be called afterwards, as it goes through the pointer cleared here.
  void close_catalog() { *state.inner.lock_ignoring_poison() = nullptr; }
  void set_proxy_max(std::uint32_t size) {
    settings::ProxyConfig c;
    c.proxy_max_size = size;
    ASSERT_TRUE(settings::write_proxy_settings(c));
  }
  host::App app() const { return builder.app(); }

  // The lock is released on return, which leaves it free for the catalogue functions under test.
  sql::Db& db() { return (*state.inner.lock_ignoring_poison())->conn; }
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // A failed query marks the test as failed and yields a default-constructed value, so the caller
  // runs on.
  template <class T = std::string>
  T value(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().query_value<T>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : T{};
  }
  void patient(const std::string& id, const std::string& nom = "Nom",
               const std::string& prenom = "Prénom") {
    exec("INSERT INTO patients (id, nom, prenom) VALUES (?, ?, ?)", {id, nom, prenom});
  }
  void session(const std::string& id, const std::string& pid,
               const std::optional<std::string>& specialty = std::nullopt) {
    exec("INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?, ?, 'Séance', ?)",
         {id, pid, specialty});
  }
  // A photo row with any further columns.
  void photo(const std::string& id, const std::string& sid,
             const std::map<std::string, sql::Value>& columns = {}) {
    // Column names go into the SQL text and values are bound. Names, marks and parameters grow in
    // the same loop, so they stay paired: {"width", 5} gives "id, session_id, width" with "?, ?,
    // ?".
    std::string names = "id, session_id", marks = "?, ?";
    sql::Params params{id, sid};
    for (const auto& [k, v] : columns) {
      names += ", " + k;
      marks += ", ?";
      params.push_back(v);
    }
    exec("INSERT INTO photos (" + names + ") VALUES (" + marks + ")", params);
  }
  // A file under the catalogue root; answers its stored (relative) text.
  std::string file(const std::string& rel, const std::string& content = "data") {
    write_file(root / rel, content);
    return rel;
  }
  std::string session_file(const std::string& pid, const std::string& sid, const char* sub,
                           const std::string& name, const std::string& content = "data") {
    return file("media/patients/" + pid + "/sessions/" + sid + "/" + sub + "/" + name, content);
  }

  fs::path dir, root;
  CatalogState state;
  host::Builder builder;
  LogLines logs;
};

}  // namespace zv::catalog::testing
