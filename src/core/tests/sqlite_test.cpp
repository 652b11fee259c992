/*
 * Exercises the zv::sql wrapper against real database files. Fixture tests start with one open
 * connection to an empty test.db in a temporary directory of their own, and those that need a
 * second view of the data open another Db on the same path or on a copy. Calls return ok-or-error
 * results, so failures are checked by their exact text. The statement tests also walk SQLite's
 * list of prepared statements through the raw handle, because query results alone would not show
 * what the connection keeps open.
 */
#include "zelvio/core/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;
using namespace zv::sql;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_sqlite_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer;
    // dir_ is set only afterwards, once tmpl holds the real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Db::open(path());
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(db).value());
  }
  void TearDown() override {
    // The connection is closed before its directory is deleted, because SQLite can still
    // checkpoint and remove a -wal file on close.
    db_.reset();
    fs::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "test.db").string(); }
  Db& db() { return *db_; }

  fs::path dir_;
  // Empty until SetUp has opened the database, and emptied again by TearDown. db() dereferences it
  // without a check, so it may be called only between those two.
  std::optional<Db> db_;
};

TEST_F(SqliteTest, EveryBoundTypeRoundTrips) {
  // Column v has no declared type, so SQLite converts nothing on storing and a value keeps the
  // storage class it was bound with.
  ASSERT_TRUE(db().exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)").ok());
  // Zero bytes at the start and end would be lost by code that took the blob for a C string.
  const Blob bytes = {0x00, 0xff, 0x10, 0x00};
  // Quotes, accented letters and an embedded NUL in one text: a length taken with strlen would
  // drop the NUL and "fin".
  const std::string text = std::string("l'été \"x\"") + '\0' + "fin";
  const Params values = {std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(),
                         -0.125,
                         text,
                         std::string(),
                         bytes,
                         Blob{},
                         nullptr,
                         std::optional<int>(),
                         std::optional<int>(42),
                         true};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto r = db().execute("INSERT INTO t (k, v) VALUES (?1, ?2)", std::int64_t(i), values[i]);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 1);
    // k is an INTEGER PRIMARY KEY and therefore the rowid itself, so the last inserted rowid
    // equals the loop index, starting at 0.
    EXPECT_EQ(db().last_insert_rowid(), std::int64_t(i));
  }
  auto back = db().query_all("SELECT v FROM t ORDER BY k", {},
                             [](const Row& r) { return r.get<Value>(0); });
  ASSERT_TRUE(back.ok()) << back.error();
  // Only the last four differ from what was bound: nullptr and an empty optional both read back as
  // NULL, optional 42 as a plain integer, and true as 1, since SQLite has no boolean storage
  // class.
  const Params expected = {values[0], values[1], values[2], values[3], values[4], values[5],
                           values[6], nullptr,   nullptr,   42,        1};
  EXPECT_EQ(*back, expected);
  // Empty text and empty blob stay what they were, not NULL.
  EXPECT_EQ((*back)[4].type(), Value::Type::Text);
  EXPECT_EQ((*back)[6].type(), Value::Type::Blob);

  // Typed getters give the same values.
  EXPECT_EQ(*db().query_value<std::string>("SELECT v FROM t WHERE k = 3"), text);
  EXPECT_EQ(*db().query_value<Blob>("SELECT v FROM t WHERE k = ?", {5}), bytes);
  EXPECT_EQ(*db().query_value<double>("SELECT v FROM t WHERE k = 2"), -0.125);
  EXPECT_EQ(*db().query_value<bool>("SELECT v FROM t WHERE k = 10"), true);
  EXPECT_EQ(*db().query_value<std::optional<int>>("SELECT v FROM t WHERE k = 8"), std::nullopt);
  EXPECT_EQ(*db().query_value<std::optional<int>>("SELECT v FROM t WHERE k = 9"), 42);
  // A real column accepts an integer.
  EXPECT_EQ(*db().query_value<double>("SELECT v FROM t WHERE k = 9"), 42.0);
}

TEST_F(SqliteTest, MissingRowIsQueryReturnedNoRows) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)").ok());
  ASSERT_TRUE(db().execute("INSERT INTO t VALUES ('a', 1)").ok());
  // Shared row reader for the three query forms below, which differ only in how they report that
  // nothing matched: an error, an empty optional or an empty vector.
  auto one = [](const Row& r) { return r.get<std::int64_t>(0); };

  auto row = db().query_row("SELECT n FROM t WHERE id = ?", {"zz"}, one);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), "Query returned no rows");
  EXPECT_EQ(db().query_value<std::string>("SELECT id FROM t WHERE n = 9").error(),
            "Query returned no rows");

  auto opt = db().query_optional("SELECT n FROM t WHERE id = ?", {"zz"}, one);
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());
  opt = db().query_optional("SELECT n FROM t WHERE id = ?", {"a"}, one);
  ASSERT_TRUE(opt.ok() && opt->has_value());
  EXPECT_EQ(**opt, 1);

  auto all = db().query_all("SELECT n FROM t WHERE id = ?", {"zz"}, one);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());

  // UPDATE of nothing is not an error: it changed 0 rows.
  auto changed = db().execute("UPDATE t SET n = 2 WHERE id = ?", "zz");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 0);
}

TEST_F(SqliteTest, FailuresCarrySqliteMessage) {
  // Foreign key enforcement is a per-connection setting; without it the insert of 'nobody' into c
  // would succeed. The 300 and the NULL in column n are there for the column-reading checks
  // further down.
  ASSERT_TRUE(db().exec("PRAGMA foreign_keys = ON;"
                        "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT NOT NULL, n INTEGER);"
                        "CREATE TABLE c (p TEXT REFERENCES t(id));"
                        "INSERT INTO t VALUES ('a', 'x', 300);"
                        "INSERT INTO t VALUES ('b', 'y', NULL);")
                  .ok());
  struct Case {
    const char* sql;
    Params params;
    const char* message;
  };
  // Every statement here has to fail without changing t, because the cases run in turn on the same
  // tables and the row count is checked after the loop.
  const Case cases[] = {
      {"INSERT INTO t VALUES (?, 'z', 1)", {"a"}, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t (id, name) VALUES ('c', ?)", {nullptr}, "NOT NULL constraint failed: t.name"},
      {"INSERT INTO c VALUES (?)", {"nobody"}, "FOREIGN KEY constraint failed"},
      {"SELECT * FROM x", {}, "no such table: x"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT nope FROM t", {}, "no such column: nope"},
      {"UPDATE t SET n = ? WHERE id = ?",
       {1},
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"DELETE FROM t; DELETE FROM c", {}, "Multiple statements provided"},
  };
  for (const auto& c : cases) {
    auto r = db().execute(c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error(), c.message) << c.sql;
  }
  // Both seeded rows remain. This also shows that the two-statement text was refused before its
  // first half ran, as DELETE FROM t would have left 0.
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT count(*) FROM t").value(), 2);

  // Column reading checks the stored type.
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT n FROM t WHERE id = 'b'").error(),
            "Invalid column type Null at index: 0, name: n");
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT name FROM t WHERE id = 'b'").error(),
            "Invalid column type Text at index: 0, name: name");
  // 300 is above the uint8_t maximum of 255 but fits an int16_t, so the same stored value fails
  // here and is read normally below.
  EXPECT_EQ(db().query_value<std::uint8_t>("SELECT n FROM t WHERE id = 'a'").error(),
            "Integer 300 out of range at index 0");
  EXPECT_EQ(db().query_value<std::uint32_t>("SELECT -1").error(),
            "Integer -1 out of range at index 0");
  EXPECT_EQ(db().query_value<std::int16_t>("SELECT n FROM t WHERE id = 'a'").value(), 300);
  // The query yields a single column, so index 0 is the only valid one and 1 is the first past the
  // end.
  auto past_end =
      db().query_row("SELECT id FROM t", {}, [](const Row& r) { return r.get<Value>(1); });
  EXPECT_EQ(past_end.error(), "Invalid column index: 1");

  // The script runner stops at the first failing statement with its message.
  auto script =
      db().exec("INSERT INTO t VALUES ('d', 'w', 1); INSERT INTO t VALUES ('d', 'w', 1);");
  EXPECT_EQ(script.error(), "UNIQUE constraint failed: t.id");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (n INTEGER)").ok());
  // Counts on the same connection that owns the transaction, so it sees rows that are not
  // committed yet.
  auto count = [&] { return db().query_value<std::int64_t>("SELECT count(*) FROM t").value(); };
  {
    // Neither commit nor rollback is called in this block; leaving the scope is what undoes the
    // insert, taking the count from 1 back to 0.
    auto tx = db().transaction(TxKind::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(db().execute("INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(count(), 1);
  }
  EXPECT_EQ(count(), 0);
  // Nonzero means no transaction is open. The row count alone would not prove that the connection
  // had left it.
  EXPECT_TRUE(sqlite3_get_autocommit(db().handle()));
  {
    auto tx = db().transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db().execute("INSERT INTO t VALUES (2)").ok());
    // After a commit the end of the scope must not undo anything, so the count below stays 1.
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db().transaction();
    ASSERT_TRUE(db().execute("INSERT INTO t VALUES (3)").ok());
    // An explicit rollback discards the row at once, and the guard's later destruction has to cope
    // with a transaction that is already over.
    ASSERT_TRUE(tx->rollback().ok());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ImmediateTransactionTakesTheWriteLockAtOnce) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (n INTEGER)").ok());
  auto other = Db::open(path());
  ASSERT_TRUE(other.ok());
  // With a zero timeout a lock conflict is reported immediately instead of being retried, which
  // keeps the test quick and its outcome definite.
  ASSERT_TRUE(other->busy_timeout(std::chrono::milliseconds(0)).ok());
  {
    // A deferred BEGIN takes no lock until its first read or write. The block ends this
    // transaction before the next one starts on the same connection.
    auto deferred = db().transaction(TxKind::Deferred);
    ASSERT_TRUE(deferred.ok());
    // Nothing read or written yet: the other connection may still write.
    EXPECT_TRUE(other->execute("INSERT INTO t VALUES (1)").ok());
  }
  auto tx = db().transaction(TxKind::Immediate);
  ASSERT_TRUE(tx.ok());
  // db() has written nothing, yet the immediate transaction already holds the single write lock,
  // so both a plain insert and a second immediate transaction are turned away.
  auto blocked = other->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "database is locked");
  EXPECT_EQ(other->transaction(TxKind::Immediate).error(), "database is locked");
  // Committing releases the write lock, which is why the same connection that was just refused can
  // insert afterwards.
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (3)").ok());
}

TEST_F(SqliteTest, WalAndForeignKeyPragmasTakeEffect) {
  ASSERT_TRUE(db().pragma_set("foreign_keys", 1).ok());
  ASSERT_TRUE(db().pragma_set("journal_mode", "WAL").ok());
  ASSERT_TRUE(db().busy_timeout(std::chrono::milliseconds(5000)).ok());
  EXPECT_EQ(db().pragma_get("foreign_keys").value(), Value(1));
  // SQLite reports the mode in lower case, although it was set as "WAL".
  EXPECT_EQ(db().pragma_get("journal_mode").value(), Value("wal"));
  EXPECT_EQ(db().pragma_get("busy_timeout").value(), Value(5000));

  ASSERT_TRUE(db().exec("CREATE TABLE p (id TEXT PRIMARY KEY);"
                        "CREATE TABLE c (id TEXT, p TEXT REFERENCES p(id) ON DELETE CASCADE);"
                        "INSERT INTO p VALUES ('a'); INSERT INTO c VALUES ('x', 'a');")
                  .ok());
  // Checked only after the tables have been written, since the -wal file appears once the database
  // is used in WAL mode.
  EXPECT_TRUE(fs::exists(path() + "-wal"));
  // The count covers only rows deleted directly: 1 for p, although the cascade removes the row in
  // c as well, as the next line verifies.
  EXPECT_EQ(db().execute("DELETE FROM p WHERE id = ?", "a").value(), 1);
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT count(*) FROM c").value(), 0);

  // The journal mode is stored in the file; a new connection finds it.
  auto other = Db::open(path());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->pragma_get("journal_mode").value(), Value("wal"));
  // Unlike the journal mode, foreign key enforcement is not stored in the file, so a new
  // connection starts with it off.
  EXPECT_EQ(other->pragma_get("foreign_keys").value(), Value(0));

  EXPECT_FALSE(db().pragma_set("foreign_keys; DROP TABLE p", 1).ok());
  EXPECT_TRUE(db().query_value<std::int64_t>("SELECT count(*) FROM p").ok());
}

TEST_F(SqliteTest, OpenFlagsAndUriNames) {
  // SQLite creates a missing database file but not missing directories, so this path cannot be
  // opened.
  auto missing = Db::open((dir_ / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unable to open database file");

  ASSERT_TRUE(db().exec("CREATE TABLE t (n INTEGER)").ok());
  // The file: prefix makes the name a URI, whose mode=ro opens the existing database for reading
  // only. The table is created first so that there is something to read.
  auto ro = Db::open("file:" + path() + "?mode=ro");
  ASSERT_TRUE(ro.ok()) << ro.error();
  EXPECT_EQ(ro->query_value<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  EXPECT_EQ(ro->execute("INSERT INTO t VALUES (1)").error(),
            "attempt to write a readonly database");
  // Extended result codes are on.
  EXPECT_EQ(sqlite3_extended_errcode(ro->handle()), SQLITE_READONLY);
  ASSERT_TRUE(db().exec("CREATE TABLE u (id INTEGER PRIMARY KEY)").ok());
  ASSERT_TRUE(db().execute("INSERT INTO u VALUES (1)").ok());
  ASSERT_FALSE(db().execute("INSERT INTO u VALUES (1)").ok());
  // The extended code tells which kind of constraint failed, here the primary key. It describes
  // the latest failed call on the handle, so it is read straight after the duplicate insert.
  EXPECT_EQ(sqlite3_extended_errcode(db().handle()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Features the catalogue's schema and migrations lean on, present in the linked library.
TEST_F(SqliteTest, JsonFunctionsTableValuedPragmasAndVacuumInto) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (id TEXT PRIMARY KEY, tags TEXT)").ok());
  ASSERT_TRUE(db().execute("INSERT INTO t VALUES (?, ?)", "a", R"(["x","y"])").ok());
  // json_each turns the stored array into one row per element and json_group_array joins them
  // again, so getting the same text back exercises both directions.
  EXPECT_EQ(
      db().query_value<std::string>(
              "SELECT json_group_array(value) FROM t, json_each(t.tags) WHERE json_valid(t.tags)")
          .value(),
      R"(["x","y"])");
  EXPECT_EQ(db().query_value<std::string>("SELECT json_extract(json_object('k', ?), '$.k')", {"v"})
                .value(),
            "v");
  EXPECT_EQ(db().query_value<std::int64_t>(
                    "SELECT count(*) FROM pragma_table_info('t') WHERE name = 'tags'")
                .value(),
            1);
  const std::string copy = (dir_ / "copy.db").string();
  // The path is built into the statement text, so it goes through quote to become a valid SQL
  // string literal.
  ASSERT_TRUE(db().exec("VACUUM INTO " + quote(copy)).ok());
  auto c = Db::open(copy);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->query_value<std::string>("SELECT tags FROM t WHERE id = 'a'").value(),
            R"(["x","y"])");
  // The second run fails because VACUUM INTO does not overwrite a target that already has content.
  EXPECT_FALSE(db().exec("VACUUM INTO " + quote(copy)).ok());
}

// The texts of the statements the connection holds open, and how many of them are mid-way.
struct OpenStatements {
  std::vector<std::string> texts;
  // Statements that have been stepped but neither run to completion nor reset. Such a statement
  // can keep a read open and block schema changes.
  int busy = 0;
};
// Passing a null statement to sqlite3_next_stmt gives the first one, and passing the current one
// gives its successor. Finalized statements are no longer listed, so what remains is what the
// connection still holds.
OpenStatements open_statements(Db& db) {
  OpenStatements out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s;
       s = sqlite3_next_stmt(db.handle(), s)) {
    // sqlite3_sql points into memory owned by the statement, so the text is copied to outlive it.
    out.texts.emplace_back(sqlite3_sql(s));
    out.busy += sqlite3_stmt_busy(s) ? 1 : 0;
  }
  return out;
}

TEST_F(SqliteTest, ARepeatedTextReusesOneStatementResetAfterEachUse) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  const char* first = "SELECT v FROM t ORDER BY v";
  for (int i = 0; i < 20; ++i) {
    // query_value reads one row of three: the next use starts again from the first.
    EXPECT_EQ(db().query_value<std::int64_t>(first).value(), 1) << "use " << i;
    ASSERT_TRUE(db().execute("UPDATE t SET v = v WHERE v = ?1", 2).ok());
  }
  auto held = open_statements(db());
  // Forty calls used only two distinct texts, the SELECT and the UPDATE, so two statements remain.
  // Those run by exec are not kept.
  EXPECT_EQ(held.texts.size(), 2u);
  EXPECT_EQ(held.busy, 0);
  // Nothing left mid-way holds the table, and a changed schema is read again.
  ASSERT_TRUE(db().exec("DROP TABLE t").ok());
  EXPECT_EQ(db().query_value<std::int64_t>(first).error(), "no such table: t");
  // The new table puts w before v, so the kept SELECT must be prepared again for the new schema to
  // find 7 in the second column.
  ASSERT_TRUE(db().exec("CREATE TABLE t (w TEXT, v INTEGER); INSERT INTO t VALUES ('x', 7)").ok());
  EXPECT_EQ(db().query_value<std::int64_t>(first).value(), 7);
  EXPECT_EQ(db().query_value<std::string>("SELECT w FROM t WHERE v = ?1", {7}).value(), "x");
  // Same text as the line before but with 8 bound; a leftover binding of 7 would wrongly find 'x'.
  EXPECT_EQ(db().query_value<std::string>("SELECT w FROM t WHERE v = ?1", {8}).error(), kNoRows);
}

TEST_F(SqliteTest, AStatementStillBeingReadIsNotLentAgain) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  const char* all = "SELECT v FROM t ORDER BY v";
  // The callback returns a Result, and query_all collects the strings inside it, so an error in a
  // nested read can surface as the error of the whole query.
  auto pairs = db().query_all(all, {}, [&](const Row& r) -> zv::Result<std::string> {
    ZV_TRY(std::int64_t outer, r.get<std::int64_t>(0));
    // The same text inside the reading, twice over: each gets a statement of its own.
    ZV_TRY(auto inner, db().query_all(all, {}, [&](const Row& r2) {
      // The third level of the same text reads just the first row, always 1, so the inner values
      // are 1 * 10 + 1, 2 and 3, giving 11, 12 and 13. Sharing one statement between levels would
      // reset the outer reads and break this pattern.
      return db().query_value<std::int64_t>(all).value() * 10 + r2.get<std::int64_t>(0).value();
    }));
    std::string out = std::to_string(outer) + ":";
    for (auto v : inner) out += std::to_string(v) + ",";
    return out;
  });
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  EXPECT_EQ(*pairs, (std::vector<std::string>{"1:11,12,13,", "2:11,12,13,", "3:11,12,13,"}));
  // The statements made for the nested reads are gone; the kept one is idle.
  auto held = open_statements(db());
  // Comparing the whole list also proves that exactly one statement is left.
  EXPECT_EQ(held.texts, std::vector<std::string>{all});
  EXPECT_EQ(held.busy, 0);
}

TEST_F(SqliteTest, TheStatementCacheIsBoundedAndKeepsWhatIsInUse) {
  const std::string hot = "SELECT 'hot'";
  const std::size_t bound = Db::kStatementCacheSize;
  // Runs three times as many distinct texts as the cache may hold, coming back to the hot text on
  // every tenth pass.
  for (std::size_t i = 0; i < 3 * bound; ++i) {
    ASSERT_TRUE(db().query_value<std::int64_t>("SELECT " + std::to_string(i)).ok());
    if (i % 10 == 0) {
      ASSERT_EQ(db().query_value<std::string>(hot).value(), "hot");
    }
  }
  auto held = open_statements(db());
  EXPECT_EQ(held.texts.size(), bound);
  // At most nine other texts follow the last use of the hot one, so it must still be held when the
  // loop ends.
  EXPECT_NE(std::find(held.texts.begin(), held.texts.end(), hot), held.texts.end());
  const std::string last = "SELECT " + std::to_string(3 * bound - 1);
  EXPECT_NE(std::find(held.texts.begin(), held.texts.end(), last), held.texts.end());
  // Used once, on the first pass, and followed by far more texts than the bound allows, so it must
  // have been dropped.
  EXPECT_EQ(std::find(held.texts.begin(), held.texts.end(), "SELECT 0"), held.texts.end());
}

// Inner quotes are doubled and the whole is wrapped in quotes, so even empty text yields a
// complete SQL literal.
TEST(SqlQuote, DoublesQuotes) {
  EXPECT_EQ(quote("it's"), "'it''s'");
  EXPECT_EQ(quote(""), "''");
}

}  // namespace
