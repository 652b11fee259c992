// A real catalogue made by CatalogManager::create in a temporary folder, with one patient, one
// session and photos whose proxies are real JPEG files; the user's and the machine's folders
// point inside it, and the log lines and events written meanwhile are kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::catalog::testing {

namespace fs = std::filesystem;

// Writes a w × h JPEG (a gradient) and gives its path.
inline fs::path write_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  // w is widened before the product, so the multiplication isn't done in 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  // The remainder stays at 250 or below, so the cast to a byte loses nothing.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 7) % 251);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 90);
  EXPECT_TRUE(jpeg) << jpeg.error();
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // its path is returned.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  return p;
}

using LogLines = log::LogCapture;

// Gives each test its own folder, catalogue and host app. Tests add photos with photo(), call the
// command bodies with state and app(), then read the outcome back through the helpers below.
class EditHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the process id separates processes
    // running at the same time.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-edit-history-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    // Done before the catalogue is created, so that code asking for these folders from then on is
    // led inside dir. The variables belong to the whole process and are not put back; the next
    // SetUp points them at its own folder.
    for (const char* v :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData"}) {
      fs::create_directories(dir / v);
      setenv(v, (dir / v).c_str(), 1);
    }
    root = dir / "Catalogue";
    auto m = CatalogManager::create(new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(install_catalog(state, *m));
    for (const char* e : {"proxy-regenerating", "proxy-regenerated", "photo-history-changed"})
      app().listen(e, [this, name = std::string(e)](const json& payload) {
        // A listener may be called from another thread, so the list is guarded here and in
        // events_seen.
        std::lock_guard g(events_m);
        events.emplace_back(name, payload);
      });
    // The ids p1 and s1 are written into the paths and rows that photo() and session_dir() make.
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Tavernel', 'Aurèle')");
    exec("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Bilan')");
  }
  void TearDown() override {
    (void)install_catalog(state, nullptr);
    // Comes after the catalogue is taken out of state, so its files aren't deleted while it is
    // still installed.
    fs::remove_all(dir);
  }

  host::App app() const { return builder.app(); }
  // The lock is released before this returns, so a test can hold the reference and still call
  // bodies that lock state themselves. It needs an installed catalogue, as the pointer is not
  // checked.
  sql::Db& db() { return (*state.inner.lock_ignoring_poison())->conn; }
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    // A failed ASSERT leaves only exec, not the test that called it; the test is marked failed and
    // goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  template <class T = std::int64_t>
  T value(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().query_value<T>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    // After a failure has been recorded, a default value lets the test run on.
    return r ? *r : T{};
  }

  fs::path session_dir() const { return root / "media/patients/p1/sessions/s1"; }
  // A photo whose proxy is a real w × h JPEG, stored relative to the root; `raw` (a JPEG
  // standing in for the original) when asked.
  void photo(const std::string& id, std::uint32_t w = 64, std::uint32_t h = 48,
             bool with_raw = false) {
    const std::string proxy = "media/patients/p1/sessions/s1/proxy/" + id + ".jpg";
    write_jpeg(root / proxy, w, h);
    std::optional<std::string> raw;
    if (with_raw) {
      raw = "media/patients/p1/sessions/s1/raw/" + id + ".jpg";
      // Twice the proxy's width and height, so a proxy rebuilt from the original can be told from
      // the first one by its size.
      write_jpeg(root / *raw, w * 2, h * 2);
    }
    // Without an original, raw_path is stored as NULL.
    exec(
        "INSERT INTO photos (id, session_id, proxy_path, raw_path, width, height) "
        "VALUES (?, 's1', ?, ?, ?, ?)",
        {id, proxy, raw, w, h});
  }
  void proxy_settings(std::uint32_t max_size, std::uint8_t quality) {
    settings::ProxyConfig c;
    c.preset = settings::ProxyPreset::Custom;
    c.proxy_max_size = max_size;
    c.proxy_quality = quality;
    ASSERT_TRUE(settings::write_proxy_settings(c));
  }

  // The sequence of the last edit in force, or -1 when none is.
  std::int64_t cursor(const std::string& id) {
    return value("SELECT current_sequence FROM photos WHERE id = ?", {id});
  }
  // Includes the rows above the cursor, which redo can still bring back.
  std::vector<std::int64_t> sequences(const std::string& id) {
    auto r = db().query_all(
        "SELECT sequence FROM photo_adjustments_history WHERE photo_id = ? ORDER BY sequence", {id},
        [](const sql::Row& row) { return row.get<std::int64_t>(0); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::int64_t>{};
  }
  // The photo's journal in journal order, each event as "kind" or "kind:value".
  std::vector<std::string> journal(const std::string& id) {
    // For undo and redo the value is the number of steps really moved, which can be less than the
    // number asked for.
    auto r = photo_edit_events(db(), id);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& e : *r)
      out.push_back(e.kind == "undo" || e.kind == "redo" ? e.kind + ":" + *e.parameter_value
                                                         : e.kind);
    return out;
  }
  // Hands out a copy, so the caller can walk it without the lock.
  std::vector<std::pair<std::string, json>> events_seen() {
    std::lock_guard g(events_m);
    return events;
  }

  LogLines logs;
  host::Builder builder;
  fs::path dir, root;
  CatalogState state;
  std::mutex events_m;
  std::vector<std::pair<std::string, json>> events;
};

}  // namespace zv::catalog::testing
