// A new catalogue has exactly the schema of schema_v58.txt: its tables, columns in order with
// their types, defaults and constraints, its indexes and its triggers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/core/sqlite.h"

namespace {

namespace fs = std::filesystem;
using zv::sql::Db;
using zv::sql::Row;

// ---- the listing ----

struct Column {
  // The type is kept exactly as listed, since SQLite reports a declared type verbatim and
  // column_line does not normalise it.
  std::string name, type;
  std::vector<std::string> checks;
  std::string line;  // canonical form, as render_column gives it for the database
  // Such a column is left out of the expected columns, because a catalogue that has only been
  // migrated does not have it yet.
  bool at_open = false;
};

// One table block of the listing. The string vectors hold canonical lines that the tests rebuild
// from the database in the same format, so a change of format on one side must be made on the
// other.
struct Table {
  std::string name;
  // Tables marked so are skipped by the comparisons with the database but still count towards the
  // listing's total.
  bool created_later = false;  // @open or @first-use
  std::vector<Column> columns;
  // Compared unsorted, so (a, b) and (b, a) are different keys.
  std::vector<std::string> pk;            // column names in key order
  // A collation other than BINARY is part of the text, as in "unique (name collate NOCASE)".
  std::vector<std::string> uniques;       // "unique (a, b)"
  std::vector<std::string> foreign_keys;  // "fk a -> t(id) on delete CASCADE"
  std::vector<std::string> indexes;       // "index n | a, b DESC | where expr"
  std::vector<std::string> triggers;      // "trigger n | after update | when expr"
  // Parallel to `triggers`: the same index means the same trigger.
  std::vector<std::string> trigger_names;
  bool trigger_at_open = false;
};

// Returns one part more than there are separators, so even an empty string gives one element and
// f[0] exists for the callers. At the last part `at` is npos, and substr cuts the oversized length
// to what is left.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + sep.size();
  }
}

// Strips blanks only, not tabs. A string of blanks alone becomes empty.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// SQL text compared without blanks, quotes of identifiers or letter case.
std::string norm(const std::string& sql) {
  // For example, `"Status" = 'Pending'` becomes `status='pending'`. String literals are folded
  // too, so a difference only in their case or blanks goes unnoticed.
  std::string out;
  for (char c : sql)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '"' && c != '`')
      out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "references t(c) on delete cascade" -> "fk col -> t(c) on delete CASCADE"
std::string fk_line(const std::string& from, const std::string& ref) {
  // `ref` must begin with "references "; the prefix is cut by length without a check.
  std::string rest = trim(ref.substr(std::string("references ").size()));
  // This is what SQLite reports for a key with no ON DELETE clause.
  std::string action = "NO ACTION";
  // The separator has 11 characters. For "t(id) on delete set null" it is found at 5, giving the
  // action "SET NULL" and then the rest "t(id)"; the action has to be taken before `rest` is cut.
  if (auto at = rest.find(" on delete "); at != std::string::npos) {
    action = upper(trim(rest.substr(at + 11)));
    rest = rest.substr(0, at);
  }
  return "fk " + from + " -> " + rest + " on delete " + action;
}

// Used for both the listing and the database, so the order of the parts is fixed here whatever
// order the listing writes them in. An empty `dflt` means the column has no default.
std::string column_line(const std::string& name, const std::string& type, bool notnull,
                        const std::string& dflt, bool autoinc, const std::string& coll) {
  std::string line = name + " | " + type;
  if (notnull) line += " | notnull";
  if (!dflt.empty()) line += " | default " + norm(dflt);
  if (autoinc) line += " | autoincrement";
  // BINARY is SQLite's default collation and is left out, so the listing names only the
  // exceptions.
  if (coll != "BINARY") line += " | collate " + coll;
  return line;
}

// `where` comes without its keyword. `columns` is not normalised, so the listing must separate
// names by ", " and write DESC in capitals.
std::string index_line(const std::string& name, const std::string& columns,
                       const std::string& where) {
  std::string line = "index " + name + " | " + columns;
  if (!where.empty()) line += " | where " + norm(where);
  return line;
}

std::string trigger_line(const std::string& name, const std::string& event,
                         const std::string& when) {
  std::string line = "trigger " + name + " | " + event;
  if (!when.empty()) line += " | when " + norm(when);
  return line;
}

// A "table" line opens a block, and each later line adds to that block until the next "table"
// line.
std::vector<Table> read_listing(const fs::path& path) {
  std::ifstream in(path);
  // A fatal ASSERT cannot be used in a function that returns a value. An unreadable file therefore
  // records a failure and yields an empty list.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Table> tables;
  std::string raw;
  while (std::getline(in, raw)) {
    // The mark counts only in the first column, as it is tested before trimming.
    if (raw.empty() || raw[0] == '#') continue;
    std::string line = trim(raw);
    // The blanks around the bar belong to the separator, so the SQL operator `||` inside an
    // expression is not split.
    auto f = split(line, " | ");
    const bool made_later = std::any_of(f.begin() + 1, f.end(), [](const std::string& a) {
      return a == "@open" || a == "@first-use";
    });
    if (starts_with(line, "table ")) {
      Table t;
      t.name = f[0].substr(6);
      t.created_later = made_later;
      tables.push_back(t);
      continue;
    }
    // Made by the program, not the migrations: opened_schema_test checks those.
    if (starts_with(line, "trigger ") && made_later) continue;
    EXPECT_FALSE(tables.empty()) << line;
    // The reference holds for this one line only: adding a table may move the elements, and that
    // branch has already continued.
    Table& t = tables.back();
    if (starts_with(line, "col ")) {
      Column c;
      c.name = f[0].substr(4);
      // at() throws when the type is missing, so a malformed line fails the test instead of
      // reading past the end.
      c.type = f.at(1);
      bool notnull = false, autoinc = false;
      std::string dflt, coll = "BINARY";
      // Attributes may come in any order. An unknown one is a failure, so a misspelling cannot
      // silently weaken the comparison.
      for (std::size_t i = 2; i < f.size(); ++i) {
        const std::string& a = f[i];
        if (a == "pk")
          t.pk.push_back(c.name);
        else if (a == "autoincrement")
          autoinc = true;
        else if (a == "notnull")
          notnull = true;
        else if (a == "@open" || a == "@first-use")
          c.at_open = true;
        else if (a == "unique")
          t.uniques.push_back("unique (" + c.name + ")");
        else if (starts_with(a, "collate "))
          coll = a.substr(8);
        else if (starts_with(a, "default "))
          dflt = a.substr(8);
        else if (starts_with(a, "check "))
          c.checks.push_back(a.substr(6));
        else if (starts_with(a, "references "))
          t.foreign_keys.push_back(fk_line(c.name, a));
        else
          ADD_FAILURE() << "unknown attribute '" << a << "' in " << line;
      }
      // Done after the loop because "collate" may follow "unique" on the line. With `unique |
      // collate NOCASE` on column name, "unique (name)" is rewritten to "unique (name collate
      // NOCASE)", the form built from the index's own collation.
      if (coll != "BINARY")
        for (auto& u : t.uniques)
          if (u == "unique (" + c.name + ")") u = "unique (" + c.name + " collate " + coll + ")";
      c.line = column_line(c.name, c.type, notnull, dflt, autoinc, coll);
      t.columns.push_back(c);
    } else if (f[0] == "primary key") {
      // Form for keys of several columns, such as "primary key | a, b"; the written order is the
      // key order.
      for (auto& name : split(f.at(1), ", ")) t.pk.push_back(name);
    } else if (f[0] == "unique") {
      t.uniques.push_back("unique (" + f.at(1) + ")");
    } else if (f[0] == "foreign key") {
      t.foreign_keys.push_back(fk_line(f.at(1), f.at(2)));
    } else if (starts_with(f[0], "index ")) {
      // Drops the six characters of "where ", since index_line adds the keyword itself.
      std::string where = f.size() > 2 ? f[2].substr(6) : "";
      t.indexes.push_back(index_line(f[0].substr(6), f.at(1), where));
    } else if (starts_with(f[0], "trigger ")) {
      // Drops the five characters of "when "; trigger_line puts the keyword back.
      std::string when = f.size() > 2 ? f[2].substr(5) : "";
      t.triggers.push_back(trigger_line(f[0].substr(8), f.at(1), when));
      t.trigger_names.push_back(f[0].substr(8));
    } else {
      ADD_FAILURE() << "unknown line: " << line;
    }
  }
  return tables;
}

// ---- the database ----

template <class T>
T must(zv::Result<T> r) {
  // Non-fatal, so the caller goes on with an empty value and its own comparisons report as well. T
  // must be default constructible for that.
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return T{};
  return std::move(r).value();
}

// Reads the first column only; further selected columns would be ignored.
std::vector<std::string> strings(Db& db, const std::string& sql, const zv::sql::Params& p = {}) {
  return must(db.query_all(sql, p, [](const Row& r) { return r.get<std::string>(0); }));
}

struct Catalogue {
  fs::path dir;
  Db db;
};

Catalogue new_catalogue() {
  // mkdtemp needs the six trailing X's and replaces them in place, hence a named, writable string.
  std::string tmpl = (fs::temp_directory_path() / "zelvio-schema-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  auto db = Db::open((dir / "catalog.db").string());
  EXPECT_TRUE(db.ok()) << db.error();
  Catalogue c{dir, std::move(db).value()};
  // SQLite enforces foreign keys per connection and leaves them off by default, so this belongs to
  // opening and comes before the migrations.
  EXPECT_TRUE(c.db.exec("PRAGMA foreign_keys = ON").ok());
  return c;
}

// Each test gets its own freshly migrated catalogue in its own directory, so tests cannot affect
// one another.
class SchemaV58Test : public ::testing::Test {
 protected:
  void SetUp() override {
    listing_ =
        read_listing(fs::path(ZELVIO_SOURCE_DIR) / "src/catalog/schema/tests/schema_v58.txt");
    cat_ = std::make_unique<Catalogue>(new_catalogue());
    zv::catalog::MigrationOptions options{cat_->dir, std::nullopt};
    auto r = zv::catalog::run_migrations(cat_->db, options);
    // A fatal failure in SetUp makes gtest skip the test body, while TearDown still removes the
    // directory.
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    if (!cat_) return;
    // Copied because reset() destroys the object that holds the path. The database must be closed
    // before its directory is removed.
    const fs::path dir = cat_->dir;
    cat_.reset();
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Db& db() { return cat_->db; }

  std::vector<Table> listing_;
  std::unique_ptr<Catalogue> cat_;
};

// For comparisons where order carries no meaning. Duplicates stay, so a doubled entry is still a
// mismatch.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The prefix of a trigger's text before its body: event and WHEN clause live there.
std::string trigger_head(const std::string& sql) {
  std::string n = norm(sql);
  // Cuts at the first "begin", so neither the trigger's name, its table nor its condition may
  // contain those letters.
  return n.substr(0, n.find("begin"));
}

TEST_F(SchemaV58Test, ListingHoldsTheWholeContract) {
  std::size_t triggers = 0;
  for (const auto& t : listing_) triggers += t.triggers.size();
  // Fixed totals notice a block dropped from the listing even when it is marked as created later,
  // which the other tests would not see.
  EXPECT_EQ(listing_.size(), 69u);
  EXPECT_EQ(triggers, 38u);
}

TEST_F(SchemaV58Test, TablesColumnsKeysAndConstraintsMatchTheListing) {
  std::vector<std::string> expected_tables;
  for (const auto& t : listing_)
    if (!t.created_later) expected_tables.push_back(t.name);
  EXPECT_EQ(sorted(strings(db(),
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name "
                           "NOT LIKE 'sqlite_%'")),
            sorted(expected_tables));
  // AUTOINCREMENT keys keep their counters there.
  EXPECT_EQ(strings(db(),
                    "SELECT name FROM sqlite_schema WHERE name LIKE 'sqlite_%' AND type = "
                    "'table'"),
            std::vector<std::string>{"sqlite_sequence"});
  EXPECT_TRUE(strings(db(), "SELECT name FROM sqlite_schema WHERE type = 'view'").empty());

  for (const auto& t : listing_) {
    if (t.created_later) continue;
    SCOPED_TRACE("table " + t.name);

    // `dflt` is empty when there is no default; `pk` is 0 outside the key, otherwise the 1-based
    // position in it.
    struct Info {
      std::string name, type, dflt;
      bool notnull;
      int pk;
    };
    auto infos = must(db().query_all(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
        {t.name}, [](const Row& r) -> zv::Result<Info> {
          ZV_TRY(std::string name, r.get<std::string>(0));
          ZV_TRY(std::string type, r.get<std::string>(1));
          ZV_TRY(bool notnull, r.get<bool>(2));
          ZV_TRY(std::optional<std::string> dflt, r.get<std::optional<std::string>>(3));
          ZV_TRY(int pk, r.get<int>(4));
          return Info{name, type, dflt.value_or(""), notnull, pk};
        }));
    std::vector<std::string> actual_cols, expected_cols;
    std::vector<std::pair<int, std::string>> pk;
    for (const auto& i : infos) {
      const char *decl_type = nullptr, *coll = nullptr;
      int nn = 0, is_pk = 0, autoinc = 0;
      // Fatal, because on an error `coll` could stay null and then be turned into a std::string.
      ASSERT_EQ(sqlite3_table_column_metadata(db().handle(), "main", t.name.c_str(), i.name.c_str(),
                                              &decl_type, &coll, &nn, &is_pk, &autoinc),
                SQLITE_OK);
      actual_cols.push_back(column_line(i.name, i.type, i.notnull, i.dflt, autoinc != 0, coll));
      if (i.pk > 0) pk.emplace_back(i.pk, i.name);
    }
    for (const auto& c : t.columns)
      if (!c.at_open) expected_cols.push_back(c.line);
    // Not sorted: the order of columns is part of the contract.
    EXPECT_EQ(actual_cols, expected_cols);

    // Rows arrive in column order, not key order. For PRIMARY KEY (b, a) on columns a, b the pairs
    // are (2, a), (1, b), and sorting gives b, a.
    std::sort(pk.begin(), pk.end());
    std::vector<std::string> pk_names;
    for (auto& [_, name] : pk) pk_names.push_back(name);
    EXPECT_EQ(pk_names, t.pk);

    auto fks = must(db().query_all(
        "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", {t.name},
        [](const Row& r) -> zv::Result<std::string> {
          ZV_TRY(std::string from, r.get<std::string>(0));
          ZV_TRY(std::string table, r.get<std::string>(1));
          ZV_TRY(std::string to, r.get<std::string>(2));
          ZV_TRY(std::string action, r.get<std::string>(3));
          return "fk " + from + " -> " + table + "(" + to + ") on delete " + action;
        }));
    EXPECT_EQ(sorted(fks), sorted(t.foreign_keys));

    // Origin 'u' marks indexes SQLite made for UNIQUE constraints; 'c' marks those from CREATE
    // INDEX, which the next test covers.
    std::vector<std::string> uniques;
    for (const auto& index : strings(db(),
                                     "SELECT name FROM pragma_index_list(?1) WHERE origin "
                                     "= 'u'",
                                     {t.name})) {
      // index_xinfo also lists columns SQLite appends to reach the row; key = 1 keeps just the
      // indexed ones.
      auto cols = must(db().query_all(
          "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", {index},
          [](const Row& r) -> zv::Result<std::string> {
            ZV_TRY(std::string name, r.get<std::string>(0));
            ZV_TRY(std::string coll, r.get<std::string>(1));
            return coll == "BINARY" ? name : name + " collate " + coll;
          }));
      std::string line = "unique (";
      for (std::size_t i = 0; i < cols.size(); ++i) line += (i ? ", " : "") + cols[i];
      uniques.push_back(line + ")");
    }
    EXPECT_EQ(sorted(uniques), sorted(t.uniques));

    // CHECK constraints: each listed one is in the definition, and there are no others.
    const std::string table_sql = norm(must(db().query_value<std::string>(
        "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", {t.name})));
    std::size_t listed_checks = 0;
    for (const auto& c : t.columns) {
      for (const auto& check : c.checks) {
        ++listed_checks;
        // A listed "check (a > 0)" was stored as "(a > 0)" and is searched for as "check(a>0)".
        EXPECT_NE(table_sql.find(norm("check" + check)), std::string::npos)
            << c.name << ": " << check;
      }
    }
    // Searching proves only that the listed checks exist; equal counts show that the table has no
    // further ones.
    std::size_t checks = 0;
    for (auto at = table_sql.find("check("); at != std::string::npos;
         at = table_sql.find("check(", at + 1))
      ++checks;
    EXPECT_EQ(checks, listed_checks);
  }
}

TEST_F(SchemaV58Test, IndexesMatchTheListing) {
  for (const auto& t : listing_) {
    if (t.created_later) continue;
    SCOPED_TRACE("table " + t.name);
    std::vector<std::string> actual;
    for (const auto& index :
         strings(db(), "SELECT name FROM pragma_index_list(?1) WHERE origin = 'c'", {t.name})) {
      auto cols = must(db().query_all(
          "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", {index},
          [](const Row& r) -> zv::Result<std::string> {
            ZV_TRY(std::string name, r.get<std::string>(0));
            ZV_TRY(bool desc, r.get<bool>(1));
            return desc ? name + " DESC" : name;
          }));
      std::string list;
      for (std::size_t i = 0; i < cols.size(); ++i) list += (i ? ", " : "") + cols[i];
      const std::string sql = norm(must(db().query_value<std::string>(
          "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?1", {index})));
      const auto at = sql.find(")where");
      std::string line = "index " + index + " | " + list;
      if (at != std::string::npos) line += " | where " + sql.substr(at + 6);
      actual.push_back(line);
    }
    EXPECT_EQ(sorted(actual), sorted(t.indexes));
  }
}

TEST_F(SchemaV58Test, TriggersMatchTheListing) {
  // Names from all tables, for the check of the whole database after the loop.
  std::vector<std::string> all_expected;
  for (const auto& t : listing_) {
    if (t.created_later) continue;
    SCOPED_TRACE("table " + t.name);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < t.triggers.size(); ++i) {
      // The catalogue manager adds the export settings' triggers at opening.
      if (starts_with(t.trigger_names[i], "trg_export_settings_")) continue;
      expected.push_back(t.triggers[i]);
      all_expected.push_back(t.trigger_names[i]);
    }
    std::vector<std::string> actual;
    auto rows = must(db().query_all(
        "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1", {t.name},
        [](const Row& r) -> zv::Result<std::pair<std::string, std::string>> {
          ZV_TRY(std::string name, r.get<std::string>(0));
          ZV_TRY(std::string sql, r.get<std::string>(1));
          return std::make_pair(name, sql);
        }));
    for (const auto& [name, sql] : rows) {
      const std::string head = trigger_head(sql);
      // Stays "?" unless the head has a plain AFTER event on this table, so any other form fails
      // the comparison.
      std::string event = "?";
      // Blanks are gone from the head, so AFTER UPDATE ON photos is sought as
      // "afterupdateonphotos". The head is in lower case, and so must the table's name be.
      for (const char* e : {"insert", "update", "delete"})
        if (head.find(std::string("after") + e + "on" + t.name) != std::string::npos)
          event = std::string("after ") + e;
      const auto when = head.find("when");
      std::string line = "trigger " + name + " | " + event;
      if (when != std::string::npos) line += " | when " + head.substr(when + 4);
      actual.push_back(line);
    }
    EXPECT_EQ(sorted(actual), sorted(expected));
  }
  EXPECT_EQ(all_expected.size(), 36u);
  // The loop sees only triggers on listed tables; this also catches one attached anywhere else.
  EXPECT_EQ(sorted(strings(db(), "SELECT name FROM sqlite_schema WHERE type = 'trigger'")),
            sorted(all_expected));
}

TEST_F(SchemaV58Test, NewCatalogueIsConsistentAndRecordsEveryVersion) {
  EXPECT_TRUE(strings(db(), "SELECT \"table\" FROM pragma_foreign_key_check").empty());
  EXPECT_EQ(strings(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto versions = must(db().query_all("SELECT version FROM schema_version ORDER BY version", {},
                                      [](const Row& r) { return r.get<int>(0); }));
  // Versions 1 to 60 without a gap. A new migration means raising this number, the loop's bound
  // and the count at the end.
  std::vector<int> expected(60);
  for (int i = 0; i < 60; ++i) expected[i] = i + 1;
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(must(zv::catalog::schema_version(db())), zv::catalog::kLatestSchemaVersion);

  // A second opening finds nothing to do and changes nothing.
  const auto before = strings(db(),
                              "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM "
                              "sqlite_schema ORDER BY name");
  zv::catalog::MigrationOptions options{cat_->dir, std::nullopt};
  ASSERT_TRUE(zv::catalog::run_migrations(db(), options).ok());
  // Automatic indexes have NULL as their SQL, and joining with NULL gives NULL; COALESCE keeps
  // their type and name in the comparison.
  EXPECT_EQ(strings(db(),
                    "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM "
                    "sqlite_schema ORDER BY name"),
            before);
  // The second run must not record a version again either.
  EXPECT_EQ(must(db().query_value<int>("SELECT COUNT(*) FROM schema_version")), 60);
}

}  // namespace
