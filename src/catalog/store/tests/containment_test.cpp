// The catalogue's description of what lives inside what, held against the schema itself: a
// foreign key added to a table of the trash, or a link of the description the schema lost,
// fails here before a trash, purge or sync gets it wrong.
#include "zelvio/catalog/store/containment.h"

#include <fmt/format.h>

#include <set>

#include "trash_fixture.h"

namespace zv::catalog::testing {
namespace {

class ContainmentTest : public CatalogTest {};

TEST_F(ContainmentTest, NamesEveryForeignKeyToTheTablesOfTheTrashWithTheSchemasAction) {
  std::set<std::string> trash_tables;
  for (const ContainedTable& t : kContainedTables) {
    trash_tables.emplace(t.table);
    for (const char* column : {"deleted_at", "deleted_root"})
      EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                      {std::string(t.table), std::string(column)}),
                1)
          << t.table << "." << column;
  }
  // "table.column -> target: action", as the schema holds them and as the description says them.
  std::set<std::string> in_schema, described;
  auto line = [](std::string_view table, std::string_view column, std::string_view target,
                 std::string_view action) {
    return fmt::format("{}.{} -> {}: {}", table, column, target, action);
  };
  auto tables = db().query_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
      [](const sql::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(tables) << tables.error();
  for (const auto& table : *tables) {
    auto keys = db().query_all(
        "SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list(?1)", {table},
        [&](const sql::Row& r) -> Result<std::string> {
          ZV_TRY(auto target, r.get<std::string>(0));
          ZV_TRY(auto column, r.get<std::string>(1));
          ZV_TRY(auto action, r.get<std::string>(2));
          return trash_tables.count(target) ? line(table, column, target, action) : "";
        });
    ASSERT_TRUE(keys) << keys.error();
    for (auto& k : *keys)
      if (!k.empty()) in_schema.insert(std::move(k));
  }
  for (const Containment& c : kContainments) {
    EXPECT_TRUE(trash_tables.count(std::string(c.child))) << c.child;
    described.insert(line(c.child, c.column, c.parent, "CASCADE"));
  }
  for (const Attachment& a : kAttachments) {
    EXPECT_FALSE(trash_tables.count(std::string(a.table))) << a.table;
    described.insert(line(a.table, a.column, a.owner, "CASCADE"));
  }
  for (const ClearedLink& l : kClearedLinks)
    described.insert(line(l.table, l.column, l.target, l.by_schema ? "SET NULL" : "NO ACTION"));
  EXPECT_EQ(in_schema, described);
}

}  // namespace
}  // namespace zv::catalog::testing
