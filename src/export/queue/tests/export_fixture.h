// A throw-away machine and catalogue for the export tests: ProgramData, HOME and the XDG folders
// under one temporary folder, and a catalogue made by the real manager, held by a CatalogState
// as the program holds it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/export/records/records.h"

namespace zv::export_queue::testing {
using namespace export_records;

namespace fs = std::filesystem;

// Replaces a file that exists. The stream is a temporary, so the content is flushed and the file
// closed before the call returns.
inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a check for empty content does not
// prove that the file exists.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelvio-export-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // These are process-wide and stay set after the test; the next SetUp overwrites them. They
    // come before the catalogue is created, so that nothing done there sees the real user's
    // folders.
    setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "home" / ".local" / "share").c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    root = dir / "cat";
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(state, *m));
  }
  // The catalogue is let go first, so that its folder is not removed under an installed catalogue.
  // A failed removal is ignored and does not fail the test.
  void TearDown() override {
    *state.inner.lock_ignoring_poison() = nullptr;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path db_path() const { return root / "catalog.db"; }
  // The lock is released on return, so the reference is good only while the catalogue stays
  // installed. A test that clears state must not call this afterwards.
  sql::Db& db() { return (*state.inner.lock_ignoring_poison())->conn; }
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The names are sql::Value rather than strings so that a test can store NULL.
  void patient(const std::string& id, const sql::Value& prenom, const sql::Value& nom) {
    exec("INSERT INTO patients (id, prenom, nom) VALUES (?, ?, ?)", {id, prenom, nom});
  }
  void session(const std::string& id, const std::string& pid, const sql::Value& title = "Séance") {
    exec("INSERT INTO sessions (id, patient_id, title) VALUES (?, ?, ?)", {id, pid, title});
  }
  // A photo row with any further columns.
  void photo(const std::string& id, const std::string& sid,
             const std::map<std::string, sql::Value>& columns = {}) {
    std::string names = "id, session_id", marks = "?, ?";
    sql::Params params{id, sid};
    // Names, marks and values grow in the same loop, which keeps them in step. Column names become
    // part of the SQL text, so they must be literals from the tests; the values are bound.
    for (const auto& [k, v] : columns) {
      names += ", " + k;
      marks += ", ?";
      params.push_back(v);
    }
    exec("INSERT INTO photos (" + names + ") VALUES (" + marks + ")", params);
  }

  fs::path dir, root;
  catalog::CatalogState state;
};

}  // namespace zv::export_queue::testing
