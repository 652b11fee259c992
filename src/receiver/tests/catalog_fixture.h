// A real catalogue (made by the migrations) in a scratch folder, for the sync tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::receiver::testing {

namespace fs = std::filesystem;

// Gives each test its own catalogue and folder. conn() follows the installed catalogue unchecked,
// so the helpers can be used only between SetUp and TearDown.
class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at once, the counter the tests within one;
    // remove_all clears what an earlier process with the same id may have left.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-sync-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    root = dir / "cat";
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(state, *m));
  }
  void TearDown() override {
    (void)catalog::install_catalog(state, nullptr);
    // Comes after the catalogue is taken out of the state, and also runs when SetUp failed.
    fs::remove_all(dir);
  }
  sql::Db& conn() { return (*state.inner.lock_ignoring_poison())->conn; }
  void exec(const std::string& sql) {
    // A fatal failure leaves this helper only; the test body goes on.
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Column 0 of the first row as text ("NULL" for NULL, "<none>" for no row).
  std::string value(const std::string& sql, const sql::Params& params = {}) {
    auto r = conn().query_optional(sql, params, [](const sql::Row& row) -> Result<std::string> {
      ZV_TRY(sql::Value v, row.get<sql::Value>(0));
      switch (v.type()) {
        case sql::Value::Type::Null:
          return std::string("NULL");
        case sql::Value::Type::Integer:
          return std::to_string(std::get<std::int64_t>(v.v));
        case sql::Value::Type::Text:
          return std::get<std::string>(v.v);
        default:
          return std::string("<other>");
      }
    });
    // Errors come back as text, so a comparison in a test fails and shows the message.
    if (!r) return "error: " + r.error();
    return r->value_or("<none>");
  }
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    auto r = conn().query_value<std::int64_t>(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
    // ASSERT needs a void function, hence EXPECT and -1, which no row count can equal.
    return r ? *r : -1;
  }

  catalog::CatalogState state;
  fs::path dir, root;
};

}  // namespace zv::receiver::testing
