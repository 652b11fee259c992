// A real catalogue at the latest schema in a temporary folder, held by a CatalogState as the
// program holds it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog::testing {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The temporary stream closes at the end of its statement, so the
// content can be read as soon as this returns.
inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class PatientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter keeps apart the tests
    // within one process.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-patients-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A process id can be reused, so a folder left by an earlier run is cleared first.
    fs::remove_all(dir);
    root = dir / "cat";
    fs::create_directories(root / "media");
    auto db = sql::Db::open((root / "catalog.db").string());
    ASSERT_TRUE(db) << db.error();
    // SQLite keeps the foreign_keys setting per connection, so it is set on the very connection
    // that the manager takes over below.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    auto migrated = run_migrations(*db, MigrationOptions{root, std::nullopt});
    ASSERT_TRUE(migrated) << migrated.error();
    CatalogConfig c = new_catalog_config(root);
    *state.inner.lock_ignoring_poison() =
        std::make_shared<CatalogManager>(std::move(c), std::move(*db));
  }
  void TearDown() override {
    *state.inner.lock_ignoring_poison() = nullptr;
    fs::remove_all(dir);
  }

  // The reference points into the manager held by state, so it must not be used after TearDown
  // drops that manager.
  sql::Db& db() { return (*state.inner.lock_ignoring_poison())->conn; }
  fs::path media() const { return root / "media"; }
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    // A fatal assertion leaves only this helper; the calling test runs on, already marked as
    // failed.
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  template <class T = std::string>
  T value(const std::string& sql, const sql::Params& p = {}) {
    // After a failed query the test is marked as failed and goes on with a default value, such as
    // 0 or an empty string.
    auto r = db().query_value<T>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : T{};
  }
  // For columns that may be NULL, which come back as nullopt.
  std::optional<std::string> text(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().query_value<std::optional<std::string>>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : std::nullopt;
  }
  void patient(const std::string& id, const std::string& nom, const std::string& prenom,
               const std::optional<std::string>& naissance = std::nullopt, int is_demo = 0) {
    // Columns not named here take the schema's defaults, which several tests rely on.
    exec("INSERT INTO patients (id, nom, prenom, date_naissance, is_demo) VALUES (?, ?, ?, ?, ?)",
         {id, nom, prenom, naissance, is_demo});
  }
  void session(const std::string& id, const std::string& pid,
               const std::optional<std::string>& title = std::nullopt,
               const std::optional<std::string>& specialty = std::nullopt,
               const std::string& created_at = "2024-01-01 10:00:00") {
    // One timestamp fills both created_at and captured_at.
    exec(
        "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, pid, title, specialty, created_at, created_at});
  }
  void photo(const std::string& id, const std::string& sid,
             const std::optional<std::string>& proxy = std::nullopt,
             const std::optional<std::string>& raw = std::nullopt) {
    exec("INSERT INTO photos (id, session_id, proxy_path, raw_path) VALUES (?, ?, ?, ?)",
         {id, sid, proxy, raw});
  }

  fs::path dir, root;
  CatalogState state;
};

}  // namespace zv::catalog::testing
