// A real catalogue at the latest schema in a temporary folder, with a sentinel file beside it
// (outside the root) that hostile rows try to reach.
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
#include "zelvio/catalog/store/kept_rows.h"

namespace zv::catalog::testing {

namespace fs = std::filesystem;

// Makes the parent folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed before the path is returned.
inline fs::path write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A missing file reads as an empty string, so a test that must tell the two apart also needs
// fs::exists.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Order matters: the folder comes first because SQLite creates a database file but not its
// directory, and foreign keys are switched on for this connection before any row is written.
// Checks use EXPECT because gtest's ASSERT cannot be used in a function returning a value. The
// connection is moved into the manager at the end, so `db` must not be used after that.
inline std::shared_ptr<CatalogManager> open_test_catalog(const fs::path& root) {
  fs::create_directories(root / "media");
  auto db = sql::Db::open((root / "catalog.db").string());
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
  auto migrated = run_migrations(*db, MigrationOptions{root, std::nullopt});
  EXPECT_TRUE(migrated) << migrated.error();
  // As an opening leaves it: the queue's rows go with theirs.
  auto kept = ensure_rows_go_with_theirs(*db, opened_tables_named_rows());
  EXPECT_TRUE(kept) << kept.error();
  CatalogConfig c;
  c.root_path = root;
  c.db_path = root / "catalog.db";
  c.media_path = root / "media";
  c.upload_path = root / "upload";
  c.created_at = std::chrono::system_clock::now();
  return std::make_shared<CatalogManager>(std::move(c), std::move(*db));
}

using Text = std::optional<std::string>;

// Gives each test its own catalogue folder and short helpers that write rows directly, bypassing
// the application's commands.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates test programs running at once and the counter separates tests
    // within one; the removal clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() /
          ("zv-store-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    // The root lies one level below `dir`, so "../outside/sentinel.cr2" taken from it lands
    // exactly on the sentinel.
    root = dir / "cat";
    sentinel = write_file(dir / "outside" / "sentinel.cr2", "precious");
    m = open_test_catalog(root);
  }
  void TearDown() override {
    // The manager is released first, so that its connection is closed before the database files
    // are deleted.
    m.reset();
    fs::remove_all(dir);
  }

  sql::Db& db() { return m->conn; }
  // A failed ASSERT leaves this helper, not the calling test, which runs on with the failure
  // recorded.
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::int64_t count(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().query_value<std::int64_t>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    // -1 is a value no COUNT can return, so a failed query cannot match an expected 0.
    return r ? *r : -1;
  }
  void patient(const std::string& id, const std::string& nom = "Nom",
               const std::string& prenom = "Prenom") {
    exec("INSERT INTO patients (id, nom, prenom) VALUES (?, ?, ?)", {id, nom, prenom});
  }
  void session(const std::string& id, const std::string& pid,
               const std::optional<std::string>& title = std::nullopt,
               const std::string& captured_at = "2024-03-15 10:00:00") {
    exec("INSERT INTO sessions (id, patient_id, title, captured_at) VALUES (?, ?, ?, ?)",
         {id, pid, title, captured_at});
  }
  // Omitted columns are passed as nullopt, which is not the same as an empty string; some tests
  // pass "" on purpose.
  void photo(const std::string& id, const std::string& session_id, const Text& raw = {},
             const Text& proxy = {}, const Text& thumb = {}, const Text& cached = {},
             const Text& original_filename = {}, const Text& raw_content_hash = {}) {
    exec(
        "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
        "cached_thumbnail_path, original_filename, raw_content_hash) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, session_id, raw, proxy, thumb, cached, original_filename, raw_content_hash});
  }
  // Marks rows as the delete commands do, `days` days ago.
  void trash(const std::string& table, const std::string& where, const std::string& root_id,
             int days = 0) {
    // Rows already in the trash keep their earlier date and root. `where` is pasted in before an
    // AND, so a condition with OR needs its own parentheses. Trashing a patient takes three calls
    // with the same root id, for photos, sessions and patients.
    exec("UPDATE " + table + " SET deleted_at = datetime('now', ?), deleted_root = ? WHERE " +
             where + " AND deleted_at IS NULL",
         {"-" + std::to_string(days) + " days", root_id});
  }
  // `rel` must be relative: joining an absolute path would replace the root.
  fs::path file(const std::string& rel, const std::string& content = "data") {
    return write_file(root / rel, content);
  }

  fs::path dir, root, sentinel;
  // Shared, so that a test can also place it in a CatalogState.
  std::shared_ptr<CatalogManager> m;
};

}  // namespace zv::catalog::testing
