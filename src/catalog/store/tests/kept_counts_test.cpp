// The gallery's kept counts folded while the catalogue stays open: whatever the writes, the
// connections that make them and the folds between them, their sums are those of a count made
// directly over the photos.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "kept_upkeep.h"
#include "trash_fixture.h"
#include "zelvio/catalog/store/bulk_write.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {
namespace {

// Inner joins: a photo whose session or patient row is absent is not counted.
constexpr const char* kLiveFrom =
    " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
    "s.patient_id = pat.id";
// A photo counts while neither it, its session nor its patient is in the trash and the session is
// not one of the two excluded titles. COALESCE matters for untitled sessions: NULL NOT IN (...)
// gives NULL, which would drop their photos.
constexpr const char* kLiveWhere =
    " WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND "
    "COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')";

// Each kept table beside the count it stands for.
struct Counted {
  // The kept table, whose column n holds the amounts to be summed.
  const char* table;
  // Its key columns, used both to select and to group.
  const char* key;
  // The same values in the same order, read from the photos and what they belong to, so that both
  // sides give identical JSON arrays.
  const char* direct_key;
  // Adds one row per link where a table counts links: a photo with two tags is counted under both.
  const char* direct_join;
};
const Counted kCounted[] = {
    {"gallery_stat_counts",
     "pick_status, color_label, rating, label_id, specialty_id, class_ids, is_demo, has_id",
     "p.pick_status, p.color_label, p.rating, p.label_id, s.specialty_id, s.class_ids, "
     "pat.is_demo, p.id IS NOT NULL",
     ""},
    {"gallery_hashtag_counts", "hashtag_id, is_demo", "ph.hashtag_id, pat.is_demo",
     " INNER JOIN photo_hashtags ph ON ph.photo_id = p.id"},
    {"gallery_tag_counts", "tag_id, is_demo", "pt.tag_id, pat.is_demo",
     " INNER JOIN photo_tags pt ON pt.photo_id = p.id"},
    {"gallery_tag_specialty_counts", "tag_id, specialty_id, is_demo",
     "pt.tag_id, s.specialty_id, pat.is_demo", " INNER JOIN photo_tags pt ON pt.photo_id = p.id"},
    {"gallery_hashtag_specialty_counts", "hashtag_id, specialty_id, is_demo",
     "ph.hashtag_id, s.specialty_id, pat.is_demo",
     " INNER JOIN photo_hashtags ph ON ph.photo_id = p.id"},
};

// An older program's fold at its opening: one row per key, numbered from 1.
std::string older_fold(const Counted& c) {
  // The rows go back without a rowid of their own, so the emptied table numbers them upward from
  // 1. The program's own fold writes rowids below 0, hence due takes these rows for changes and
  // not for folded ones.
  const std::string t = c.table, key = c.key;
  return "CREATE TEMP TABLE f AS SELECT " + key + ", SUM(n) AS n FROM " + t + " GROUP BY " + key +
         " HAVING SUM(n) <> 0; DELETE FROM " + t + "; INSERT INTO " + t +
         " SELECT * FROM temp.f; DROP TABLE temp.f;";
}

// A short mark of a table's state: if neither the number of rows nor the lowest rowid has moved,
// the tests take it that no fold ran.
struct Rows {
  std::int64_t count, lowest;
  bool operator==(const Rows&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Rows& r) {
    return out << r.count << " rows from rowid " << r.lowest;
  }
};

// Six patients with four sessions of ten photos make 240 photos. The fourth session of each
// patient has an excluded title, which leaves 180 to count. Tests write through db() and through
// other, a second connection to the same file, and set the kept sums beside a direct count on
// both.
class KeptCountsTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Made before the rows, so that the amounts come from the triggers following each insert and
    // not from a first filling.
    ASSERT_TRUE(ensure_gallery_counts(db()));
    // One transaction for the whole filling spares a commit per row.
    ASSERT_TRUE(db().exec("BEGIN"));
    exec(
        "INSERT INTO tags (id, category, code, label_fr) VALUES ('t1', 'c', 'a', 'A'), "
        "('t2', 'c', 'b', 'B'), ('t3', 'c', 'd', 'D')");
    exec("INSERT INTO hashtags (id, label) VALUES ('h1', 'un'), ('h2', 'deux')");
    for (int pa = 0; pa < 6; ++pa) {
      const std::string pid = "pat" + std::to_string(pa);
      patient(pid);
      // The last patient alone is a demo one, so that both values of is_demo occur in the keys.
      if (pa == 5) exec("UPDATE patients SET is_demo = 1 WHERE id = ?", {pid});
      for (int se = 0; se < 4; ++se) {
        const std::string sid = pid + "s" + std::to_string(se);
        session(sid, pid, se == 3 ? testing::Text("Planches patient") : std::nullopt);
        // Specialities alternate between spec0 and spec1; the second session alone has class_ids,
        // the others keep NULL, which has to work as a key value too.
        exec("UPDATE sessions SET specialty_id = ?, class_ids = ? WHERE id = ?",
             {"spec" + std::to_string(se % 2),
              se == 1 ? testing::Text("[\"c1\",\"c2\"]") : std::nullopt, sid});
        for (int ph = 0; ph < 10; ++ph) photo(sid + "p" + std::to_string(ph), sid);
      }
    }
    // Photos with an even rowid get one tag: rowids 2 and 4 are no multiples of 3 and take t1,
    // rowid 6 takes t2. Tag t3 and hashtag h2 are left on no photo for the tests to use.
    exec(
        "INSERT INTO photo_tags (id, photo_id, tag_id) SELECT id || 't', id, CASE WHEN rowid % 3 "
        "THEN 't1' ELSE 't2' END FROM photos WHERE rowid % 2 = 0");
    exec(
        "INSERT INTO photo_hashtags (photo_id, hashtag_id) SELECT id, 'h1' FROM photos WHERE "
        "rowid % 5 = 0");
    ASSERT_TRUE(db().exec("COMMIT"));
    // Opened after the commit, so that it starts from the complete data.
    other = sql::Db::open((root / "catalog.db").string()).value();
    ASSERT_TRUE(other->busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)));
    // SQLite keeps this setting per connection; without it, deletes made through other would not
    // cascade to the links.
    ASSERT_TRUE(other->exec("PRAGMA foreign_keys = ON"));
  }
  void TearDown() override {
    // Closed before the base class tears down; as a member it would otherwise still hold the file
    // open at that point.
    other.reset();
    CatalogTest::TearDown();
  }

  // Read as optional because group_concat over no rows gives NULL, which becomes an empty string
  // here.
  std::string text(sql::Db& on, const std::string& sql) {
    auto r = on.query_value<std::optional<std::string>>(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r && *r ? **r : "";
  }

  // Every kept table's sums set beside the direct count, as seen by `on`.
  void expect_sums_match(sql::Db& on, const std::string& when) {
    // A change of key leaves amounts that cancel: a photo rated 2, then 3, has +1 and -1 under 2.
    // HAVING drops such a key, as the direct count has no row for it at all. json_array keeps NULL
    // distinct from an empty text, and ORDER BY makes the two lists comparable.
    for (const Counted& c : kCounted) {
      const std::string key = c.key, direct_key = c.direct_key;
      const std::string kept = text(on, "SELECT group_concat(j, ';') FROM (SELECT json_array(" +
                                            key + ", SUM(n)) AS j FROM " + c.table + " GROUP BY " +
                                            key + " HAVING SUM(n) <> 0 ORDER BY j)");
      const std::string direct =
          text(on, "SELECT group_concat(j, ';') FROM (SELECT json_array(" + direct_key +
                       ", COUNT(*)) AS j" + kLiveFrom + c.direct_join + kLiveWhere + " GROUP BY " +
                       direct_key + " ORDER BY j)");
      // Two empty lists would agree, so the direct one must hold something.
      EXPECT_FALSE(direct.empty()) << c.table;
      EXPECT_EQ(kept, direct) << c.table << ", " << when;
    }
  }

  // Whether the photos' counts hold enough changes, as `on` sees them, to be folded.
  bool due(sql::Db& on) {
    // The sign of the rowid tells the two kinds of row apart: changes are numbered from 0 upward,
    // folded rows below 0.
    auto changes =
        on.query_value<std::int64_t>("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid >= 0");
    auto folded =
        on.query_value<std::int64_t>("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid < 0");
    // Both conditions are needed: the changes must reach the threshold and also outnumber the
    // folded rows.
    return *changes >= kGalleryCountsFoldAfter && *changes > *folded;
  }

  // An empty table gives 0 as its lowest rowid; a value below 0 shows that a fold has written to
  // it.
  Rows rows(const char* table) {
    return {count(std::string("SELECT COUNT(*) FROM ") + table),
            count(std::string("SELECT COALESCE(MIN(rowid), 0) FROM ") + table)};
  }

  // n writes of every kind that moves the counts, chosen by rng, on `on`; those on photos take
  // about a thirteenth of them each.
  void churn(sql::Db& on, std::mt19937& rng, int n) {
    // A number from 0 to below - 1.
    auto pick = [&](int below) { return int(rng() % unsigned(below)); };
    auto session_id = [&] {
      return "pat" + std::to_string(pick(6)) + "s" + std::to_string(pick(4));
    };
    // The factor lies between 1 and 12 and 13 is prime, so exactly one remainder of rowid matches.
    // With factor 3 and offset 2, rowid 8 gives 26 and rowid 21 gives 65, both multiples of 13.
    const std::string some = " FROM photos WHERE (rowid * ? + ?) % 13 = 0";
    static const char* const kStatus[] = {"pending", "pick", "reject"};
    for (int i = 0; i < n; ++i) {
      const sql::Value factor = 1 + pick(12), offset = pick(13);
      // One of the ids SetUp gave its photos. The photo may have moved to another session since,
      // as its id does not follow.
      const std::string id = session_id() + "p" + std::to_string(pick(10));
      Result<std::int64_t> r = 0;
      switch (pick(12)) {
        case 0:
        case 1:
          r = on.execute(
              "UPDATE photos SET pick_status = ?, rating = ?, color_label = ? WHERE "
              "rowid IN (SELECT rowid" +
                  some + ")",
              {kStatus[pick(3)], pick(6), pick(2) ? "red" : "none", factor, offset});
          break;
        case 2:
          r = on.execute("UPDATE photos SET session_id = ? WHERE id = ?", {session_id(), id});
          break;
        case 3:
          // A toggle: CASE without ELSE gives NULL, so photos already in the trash come back while
          // the others go in.
          r = on.execute(
              "UPDATE photos SET deleted_at = CASE WHEN deleted_at IS NULL THEN "
              "datetime('now') END WHERE rowid IN (SELECT rowid" +
                  some + ")",
              {factor, offset});
          break;
        case 4:
          // Trashing and speciality change in one statement, so a row's old and new keys differ in
          // two ways at once.
          r = on.execute(
              "UPDATE sessions SET deleted_at = CASE WHEN deleted_at IS NULL THEN "
              "datetime('now') END, specialty_id = ? WHERE id = ?",
              {"spec" + std::to_string(pick(3)), session_id()});
          break;
        case 5:
          // Moves the counts of a whole patient from one is_demo value to the other.
          r = on.execute("UPDATE patients SET is_demo = 1 - is_demo WHERE id = ?",
                         {"pat" + std::to_string(pick(6))});
          break;
        case 6:
          // IGNORE passes over photos that carry the tag already, so repeated draws do not fail.
          r = on.execute(
              "INSERT OR IGNORE INTO photo_tags (id, photo_id, tag_id) SELECT "
              "lower(hex(randomblob(8))), id, ?" +
                  some,
              {"t" + std::to_string(1 + pick(3)), factor, offset});
          break;
        case 7:
          r = on.execute("DELETE FROM photo_tags WHERE photo_id IN (SELECT id" + some + ")",
                         {factor, offset});
          break;
        case 8:
          r = on.execute(
              "INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) SELECT id, ?" + some,
              {pick(2) ? "h1" : "h2", factor, offset});
          break;
        case 9:
          r = on.execute("DELETE FROM photo_hashtags WHERE photo_id IN (SELECT id" + some + ")",
                         {factor, offset});
          break;
        case 10:
          // The speciality alone, none among them.
          r = on.execute("UPDATE sessions SET specialty_id = ? WHERE id = ?",
                         {pick(4) ? sql::Value("spec" + std::to_string(pick(3))) : sql::Value(),
                          session_id()});
          break;
        default:
          // A photo removed for good (its links by cascade) and made again in another session.
          r = on.execute("DELETE FROM photos WHERE id = ?", {id});
          // The insert draws its session among those SetUp made, which churn never removes, so the
          // foreign key holds.
          if (r)
            r = on.execute("INSERT INTO photos (id, session_id) VALUES (?, ?)", {id, session_id()});
      }
      ASSERT_TRUE(r) << r.error();
    }
  }

  std::optional<sql::Db> other;  // another program on the same file
};

// One connection writes, db() folds, and both then read the sums. The generator has a fixed seed,
// so a failing round can be run again.
TEST_F(KeptCountsTest, SumsStayTheDirectCountThroughWritesAndFoldsOnTwoConnections) {
  std::mt19937 rng(7);
  // (writer, whether it writes enough to be folded, then: 0 nothing, 1 an older program's fold
  // at its opening, 2 VACUUM, which renumbers the rows)
  struct Round {
    bool on_other, grows;
    int then;
  };
  // The order matters, as each round starts from the table the one before it left: the small round
  // after an older program's fold, for instance, finds only rows numbered from 1.
  const Round rounds[] = {{false, true, 0}, {true, false, 0}, {true, true, 1}, {false, false, 0},
                          {true, true, 2},  {false, true, 1}, {true, true, 0}};
  for (const Round& round : rounds) {
    sql::Db& writer = round.on_other ? *other : db();
    {
      auto tx = writer.transaction(sql::TxKind::Immediate);
      ASSERT_TRUE(tx) << tx.error();
      // Three writes are the small amount that must stay unfolded; growing rounds go on until due
      // says otherwise.
      churn(writer, rng, 3);
      while (round.grows && !due(writer)) churn(writer, rng, 20);
      ASSERT_TRUE(tx->commit());
    }
    if (round.then == 1) {
      for (const Counted& c : kCounted) ASSERT_TRUE(other->exec(older_fold(c)));
    } else if (round.then == 2) {
      // VACUUM may renumber the rows of a table without an integer primary key, so the sign of the
      // rowids no longer tells what was folded. The fold after it must still keep the sums right.
      ASSERT_TRUE(other->exec("VACUUM"));
    }
    const Rows before = rows("gallery_stat_counts");
    // Always called on db(), whichever connection wrote: the decision rests on what the table
    // holds, not on who filled it.
    fold_grown_gallery_counts(db());
    const Rows after = rows("gallery_stat_counts");
    // An older program's fold has left one row per key, too few to fold again; a few changes
    // are left for later.
    if (round.grows && round.then != 1) {
      EXPECT_LT(after.count, before.count);
      EXPECT_LT(after.lowest, 0);
    } else {
      // Nothing at all may have been written, not even a rewrite that leaves the same sums.
      EXPECT_EQ(after, before);
    }
    const std::string when = std::string(round.on_other ? "other" : "own") + " writes, then " +
                             std::to_string(round.then);
    expect_sums_match(db(), when);
    expect_sums_match(*other, when);
  }
  // The next opening folds what is left, and the sums hold.
  churn(*other, rng, 3);
  ASSERT_TRUE(ensure_gallery_counts(*other));
  // An opening folds without waiting for the threshold: after only three more writes no change row
  // is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid >= 0"), 0);
  expect_sums_match(db(), "after the opening's fold");
}

TEST_F(KeptCountsTest, AFoldWaitsForNoWriterAndLeavesAnOpenTransactionAlone) {
  std::mt19937 rng(11);
  // Another program in the middle of its batch holds the file: the read goes on at once without
  // folding, and sees the sums of what that program has committed.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  while (!due(*other)) churn(*other, rng, 20);
  const Rows held = rows("gallery_stat_counts");
  const auto start = std::chrono::steady_clock::now();
  fold_grown_gallery_counts(db());
  // A fold that waited for the lock would use up the whole busy timeout; a fifth of it is the
  // limit, well short of a wait and wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kBusyTimeoutMs / 5));
  EXPECT_EQ(rows("gallery_stat_counts"), held);
  expect_sums_match(db(), "beside another program's open batch");
  // The other program carries on and commits, so the attempt made beside it has not disturbed its
  // transaction.
  churn(*other, rng, 20);
  ASSERT_TRUE(other->exec("COMMIT"));
  const Rows committed = rows("gallery_stat_counts");
  fold_grown_gallery_counts(db());
  EXPECT_LT(rows("gallery_stat_counts").count, committed.count);
  expect_sums_match(db(), "after that batch");
  expect_sums_match(*other, "after that batch");

  // Within a transaction of its own connection nothing is folded, whether it is kept or not.
  for (const bool commit : {false, true}) {
    // The changes are enough for a fold here, and the open transaction is the one thing that holds
    // it back.
    ASSERT_TRUE(db().exec("BEGIN"));
    while (!due(db())) churn(db(), rng, 20);
    const Rows written = rows("gallery_stat_counts");
    fold_grown_gallery_counts(db());
    EXPECT_EQ(rows("gallery_stat_counts"), written);
    churn(db(), rng, 20);
    // First undone, then kept: in both cases the sums must agree with the photos as the
    // transaction left them.
    ASSERT_TRUE(db().exec(commit ? "COMMIT" : "ROLLBACK"));
    expect_sums_match(db(), commit ? "committed" : "rolled back");
  }
  fold_grown_gallery_counts(db());
  // The changes of the committed transaction were only put off; the first call outside it folds
  // them all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid >= 0"), 0);
  expect_sums_match(*other, "folded at last");
}

TEST_F(KeptCountsTest, AnInterruptedFoldLeavesEveryTableAsItWas) {
  // Enough changes of every table to fold them all; the last one's fold then fails, after the
  // others' were done in the same transaction.
  ASSERT_TRUE(db().exec("BEGIN"));
  // Each turn adds and removes a link, leaving amounts that cancel but rows that pile up in the
  // tag and hashtag tables. Turn 7 uses pat2s0p7. The same photo returns ten turns later, when i %
  // 6 has moved on by 4, so its rating really changes each time.
  for (int i = 0; i < 2200; ++i) {
    const std::string id = "pat" + std::to_string(i % 5) + "s0p" + std::to_string(i % 10);
    exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('x', ?, 't3')", {id});
    exec("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?, 'h2')", {id});
    exec("DELETE FROM photo_tags WHERE id = 'x'");
    exec("DELETE FROM photo_hashtags WHERE photo_id = ? AND hashtag_id = 'h2'", {id});
    exec("UPDATE photos SET rating = ? WHERE id = ?", {i % 6, id});
  }
  ASSERT_TRUE(db().exec("COMMIT"));
  // A temporary trigger exists for this connection alone, so other is not hindered. It aborts at
  // the first folded row of this table. No ordinary change is written while it stands: SQLite
  // leaves NEW.rowid undefined in a BEFORE trigger when the insert gives none.
  exec(
      "CREATE TEMP TRIGGER stop_fold BEFORE INSERT ON main.gallery_hashtag_specialty_counts WHEN "
      "NEW.rowid < 0 BEGIN SELECT RAISE(ABORT, 'interrompu'); END");
  std::vector<Rows> before;
  for (const Counted& c : kCounted) before.push_back(rows(c.table));
  // Returns nothing to check, so its failure can show only in the tables; the opening after it
  // does report the error.
  fold_grown_gallery_counts(db());
  auto opening = ensure_gallery_counts(db());
  EXPECT_FALSE(opening);
  // The tables folded before the failing one must be back as they were too, which holds only if
  // all share one transaction.
  for (std::size_t i = 0; i < std::size(kCounted); ++i)
    EXPECT_EQ(rows(kCounted[i].table), before[i]) << kCounted[i].table;
  expect_sums_match(db(), "interrupted");
  expect_sums_match(*other, "interrupted");
  exec("DROP TRIGGER temp.stop_fold");
  fold_grown_gallery_counts(db());
  // With the trigger gone the same changes are folded in every table, so the failed attempts have
  // left nothing that blocks a later one.
  for (const Counted& c : kCounted) EXPECT_LT(rows(c.table).lowest, 0) << c.table;
  expect_sums_match(*other, "folded");
}

// The kept tables read a row at a time, beside the rows they stand for read directly.
const std::array<std::array<const char*, 3>, 4> kPerRow = {{
    {"gallery_patient_counts", "patient_id",
     "SELECT json_array(s.patient_id, COUNT(*)) AS j FROM photos p INNER JOIN sessions s ON "
     "p.session_id = s.id WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND "
     "COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées') GROUP BY "
     "s.patient_id"},
    {"gallery_tag_order", "tag_id, k, photo_id",
     "SELECT json_array(l.tag_id, COALESCE(p.captured_at_exif, p.created_at, ''), p.id, "
     "COUNT(*)) AS j FROM photos p INNER JOIN photo_tags l ON l.photo_id = p.id WHERE "
     "p.deleted_at IS NULL GROUP BY l.tag_id, p.id"},
    {"gallery_hashtag_order", "hashtag_id, k, photo_id",
     "SELECT json_array(l.hashtag_id, COALESCE(p.captured_at_exif, p.created_at, ''), p.id, "
     "COUNT(*)) AS j FROM photos p INNER JOIN photo_hashtags l ON l.photo_id = p.id WHERE "
     "p.deleted_at IS NULL GROUP BY l.hashtag_id, p.id"},
    {"gallery_patient_order", "patient_id, specialty_id, k, photo_id",
     "SELECT json_array(s.patient_id, COALESCE(s.specialty_id, ''), COALESCE(p.captured_at_exif, "
     "p.created_at, ''), p.id, 1) AS j FROM photos p INNER JOIN sessions s ON s.id = "
     "p.session_id WHERE p.deleted_at IS NULL"},
}};

// True when each kept table reports its triggers in place. A check that fails counts as not kept,
// so an error cannot pass for success.
bool every_table_kept(sql::Db& db) {
  for (auto kept : {gallery_counts_kept, gallery_tag_counts_kept, gallery_tag_specialty_counts_kept,
                    gallery_hashtag_specialty_counts_kept, gallery_patient_counts_kept,
                    gallery_tag_order_kept, gallery_hashtag_order_kept, gallery_patient_order_kept})
    if (!kept(db).value_or(false)) return false;
  return true;
}

// Adds the text indexes to the kept counts, since a bulk write defers the triggers of both and has
// to catch both up in end.
class BulkWriteTest : public KeptCountsTest {
 protected:
  void SetUp() override {
    KeptCountsTest::SetUp();
    ASSERT_TRUE(ensure_text_search(db()));
  }

  std::string sums(sql::Db& on, const char* table, const char* key) {
    return text(on, std::string("SELECT group_concat(j, ';') FROM (SELECT json_array(") + key +
                        ", SUM(n)) AS j FROM " + table + " GROUP BY " + key +
                        " HAVING SUM(n) <> 0 ORDER BY j)");
  }

  // Every kept table beside what it stands for, as `on` sees it.
  void expect_every_table_matches(sql::Db& on, const std::string& when) {
    // Sums first, then the tables kept per patient or per photo, then the text indexes; any of
    // them may lag if a batch is not caught up.
    expect_sums_match(on, when);
    for (const auto& [table, key, direct] : kPerRow) {
      const std::string k = key;
      // Summed as well, because changes not yet folded stand as separate rows. In the order tables
      // a photo must come out at 1: a sum of 2 would mean it was counted twice.
      const std::string kept = text(on, "SELECT group_concat(j, ';') FROM (SELECT json_array(" + k +
                                            ", SUM(n)) AS j FROM " + table + " GROUP BY " + k +
                                            " HAVING SUM(n) <> 0 ORDER BY j)");
      const std::string fresh =
          text(on, std::string("SELECT group_concat(j, ';') FROM (") + direct + " ORDER BY j)");
      EXPECT_FALSE(fresh.empty()) << table;
      EXPECT_EQ(kept, fresh) << table << ", " << when;
    }
    // The text indexes hold every row under its current text.
    EXPECT_EQ(count_on(on,
                       "SELECT COUNT(*) FROM photos p WHERE original_filename IS NOT NULL AND "
                       "NOT EXISTS (SELECT 1 FROM photo_filename_search f WHERE f.photo_id = "
                       "p.id AND f.original_filename = p.original_filename)"),
              0)
        << when;
    // IS treats two NULLs as equal; with = a patient without a first name would be reported as
    // absent from the index.
    EXPECT_EQ(count_on(on,
                       "SELECT COUNT(*) FROM patients p WHERE NOT EXISTS (SELECT 1 FROM "
                       "patient_name_search f WHERE f.patient_id = p.id AND f.nom IS p.nom AND "
                       "f.prenom IS p.prenom)"),
              0)
        << when;
  }

  std::int64_t count_on(sql::Db& on, const std::string& sql) {
    auto n = on.query_value<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    // On an error -1 comes back, which no comparison with 0 accepts.
    return n.value_or(-1);
  }

  // A batch of every kind of write, as a pull makes them and beyond: rows arriving before
  // their parents, upserts over live rows, ids changed, cascades, links, and churn.
  void write_batch(std::mt19937& rng, const std::string& tag) {
    // The tag keeps the ids of one batch apart from those of another: tag c gives npc, nsc and
    // nfc. The caller must have deferred the foreign keys, as children are written before their
    // parents.
    const std::string pat = "np" + tag, ses = "ns" + tag, pho = "nf" + tag;
    exec(
        "INSERT INTO photos (id, session_id, captured_at_exif, original_filename) VALUES (?, ?, "
        "'2030-01-01', 'IMG_1.CR3')",
        {pho + "0", ses});
    // The link arrives before its photo, which the next statement inserts.
    exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES (?, ?, 't3')",
         {pho + "t", pho + "1"});
    exec("INSERT INTO photos (id, session_id, rating) VALUES (?, ?, 2)", {pho + "1", ses});
    exec("INSERT INTO sessions (id, patient_id, specialty_id) VALUES (?, ?, 'spec1')", {ses, pat});
    exec("INSERT INTO patients (id, nom, prenom) VALUES (?, 'N', 'P')", {pat});
    exec("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?, 'h2')", {pho + "0"});
    // Both ids exist since SetUp, so the conflict branch runs and moves live photos from other
    // patients' sessions into the new one.
    for (const char* id : {"pat0s0p0", "pat2s1p4"})
      exec(
          "INSERT INTO photos (id, session_id, rating, pick_status) VALUES (?, ?, 5, 'pick') ON "
          "CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, rating = "
          "excluded.rating, pick_status = excluded.pick_status",
          {id, ses});
    exec("INSERT INTO sessions (id, patient_id) VALUES (?, 'pat4')", {ses + "2"});
    exec("INSERT INTO photos (id, session_id) VALUES (?, ?)", {pho + "2", ses + "2"});
    // For one statement the photo still names the old session id; the next line brings it along.
    // With tag c the new id is nsck.
    exec("UPDATE sessions SET id = ? WHERE id = ?", {ses + "k", ses + "2"});
    exec("UPDATE photos SET session_id = ? WHERE id = ?", {ses + "k", pho + "2"});
    churn(db(), rng, 40);
    // The links are moved by hand after the photo's id has changed, so a batch must follow both
    // the old id and the new one.
    exec("UPDATE photos SET id = ? WHERE id = ?", {pho + "k", pho + "1"});
    for (const char* links : {"photo_tags", "photo_hashtags"})
      exec(std::string("UPDATE ") + links + " SET photo_id = ? WHERE photo_id = ?",
           {pho + "k", pho + "1"});
    exec("UPDATE patients SET is_demo = 1 - is_demo WHERE id = 'pat4'");
    exec("UPDATE photos SET original_filename = ? WHERE id IN (?, 'pat1s1p1')",
         {"renamed" + tag, pho + "0"});
    exec("UPDATE patients SET nom = ? WHERE id IN (?, 'pat2')", {"Renommé" + tag, pat});
    // A patient made and removed for good within the batch, its rows by cascade.
    exec("INSERT INTO patients (id, nom, prenom) VALUES (?, 'N', 'P')", {pat + "d"});
    exec("INSERT INTO sessions (id, patient_id) VALUES (?, ?)", {ses + "d", pat + "d"});
    exec("INSERT INTO photos (id, session_id) VALUES (?, ?)", {pho + "d", ses + "d"});
    exec("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?, 'h1')", {pho + "d"});
    // These rows never exist outside the batch, so they must leave no amount in any kept table.
    exec("DELETE FROM patients WHERE id = ?", {pat + "d"});
  }
};

// The same batch is run twice, first rolled back and then committed, with the tables read on both
// sides of the end of the transaction.
TEST_F(BulkWriteTest, EveryKeptTableIsCaughtUpBeforeTheCommitOrUndoneWithIt) {
  std::mt19937 rng(5);
  for (const bool commit : {false, true}) {
    const std::string when = commit ? "committed" : "rolled back";
    // A photo left without its session by a program that did not check, until the batch gives
    // a session that id.
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = OFF"));
    // write_batch renames its second session to this very id, so the photo becomes countable
    // without being written itself: a catch-up that looked only at the photos written would miss
    // it.
    photo(commit ? "orphan-c" : "orphan-r", commit ? "nsck" : "nsrk");
    // The order matters: SQLite ignores a change of foreign_keys inside a transaction, and
    // defer_foreign_keys lasts only until the transaction ends, so it is set again for each batch.
    ASSERT_TRUE(db().exec("PRAGMA foreign_keys = ON; BEGIN; PRAGMA defer_foreign_keys = ON"));
    auto bulk = BulkWrite::begin(db(), kBulkWriteLeast);
    ASSERT_TRUE(bulk) << bulk.error();
    // Deferred indeed: the triggers are gone for the batch.
    EXPECT_FALSE(gallery_counts_kept(db()).value());
    EXPECT_FALSE(gallery_patient_order_kept(db()).value());
    EXPECT_FALSE(text_search_kept(db(), "photo_filename_search").value());
    write_batch(rng, commit ? "c" : "r");
    // Ends the batch while the transaction is still open, so that the triggers and the caught-up
    // tables are committed or undone together with the rows.
    ASSERT_TRUE(bulk->end());
    EXPECT_TRUE(every_table_kept(db()));
    expect_every_table_matches(db(), when + ", before the commit");
    ASSERT_TRUE(db().exec(commit ? "COMMIT" : "ROLLBACK"));
    // What another connection reads once the batch is over.
    EXPECT_TRUE(every_table_kept(*other));
    expect_every_table_matches(*other, when);
  }
  // The triggers are back: writes after a batch keep the tables row by row again.
  churn(db(), rng, 20);
  expect_every_table_matches(db(), "after the batches");
}

TEST_F(BulkWriteTest, ASmallBatchKeepsItsTriggersAndNoBatchStartsOutsideATransaction) {
  ASSERT_TRUE(db().exec("BEGIN"));
  {
    // One below the least size: begin succeeds but leaves the triggers alone, and end still has to
    // be accepted.
    auto small = BulkWrite::begin(db(), kBulkWriteLeast - 1);
    ASSERT_TRUE(small);
    EXPECT_TRUE(every_table_kept(db()));
    ASSERT_TRUE(small->end());
  }
  ASSERT_TRUE(db().exec("COMMIT"));
  // Outside a transaction, dropping the triggers would be committed at once and seen by other
  // connections, so begin refuses and changes nothing.
  EXPECT_EQ(BulkWrite::begin(db(), kBulkWriteLeast).error(),
            "écriture groupée hors d'une transaction");
  EXPECT_TRUE(every_table_kept(db()));
}

// However the scope is left, no connection ever sees the batch's rows without their counts.
TEST_F(BulkWriteTest, ABatchCannotBeLeftHalfDone) {
  // A commit attempted without end, a scope left without end, and a rollback under a live batch.
  enum class Leave { CommitBeforeEnd, ScopeWithoutEnd, RollbackBeforeEnd };
  std::mt19937 rng(9);
  int round = 0;
  for (const Leave leave :
       {Leave::CommitBeforeEnd, Leave::ScopeWithoutEnd, Leave::RollbackBeforeEnd}) {
    SCOPED_TRACE(round);
    const std::string tag = "x" + std::to_string(round++);
    const std::int64_t photos_before = count("SELECT COUNT(*) FROM photos");
    ASSERT_TRUE(db().exec("BEGIN; PRAGMA defer_foreign_keys = ON"));
    {
      // The inner braces matter: the batch's destructor runs at their close, before the checks
      // that follow.
      auto bulk = BulkWrite::begin(db(), kBulkWriteLeast);
      ASSERT_TRUE(bulk) << bulk.error();
      write_batch(rng, tag);
      if (leave == Leave::CommitBeforeEnd) {
        // Refused: the commit rolls the whole batch back, triggers and all.
        EXPECT_FALSE(db().exec("COMMIT"));
        // Autocommit is on again only once no transaction is open, which shows that the commit did
        // not merely fail and leave the batch waiting.
        EXPECT_TRUE(sqlite3_get_autocommit(db().handle()));
      } else if (leave == Leave::RollbackBeforeEnd) {
        ASSERT_TRUE(db().exec("ROLLBACK"));
        // The rollback has already brought back tables and triggers, so end has nothing to catch
        // up and must not report an error.
        EXPECT_TRUE(bulk->end());
      }
    }
    if (leave == Leave::ScopeWithoutEnd) {
      // Leaving the scope did the work of end, so the triggers are back and the commit goes
      // through with the new rows.
      EXPECT_TRUE(every_table_kept(db()));
      ASSERT_TRUE(db().exec("COMMIT"));
      EXPECT_GT(count("SELECT COUNT(*) FROM photos"), photos_before);
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), photos_before);
    }
    EXPECT_TRUE(every_table_kept(*other));
    // Seen from the other connection, which shares no state with the batch, for all three ways of
    // leaving.
    expect_every_table_matches(*other, tag);
    // The connection commits as before once the batch is over.
    ASSERT_TRUE(db().exec("UPDATE photos SET rating = 3 WHERE id = 'pat1s1p1'"));
    EXPECT_EQ(count("SELECT rating FROM photos WHERE id = 'pat1s1p1'"), 3);
  }
}

// Another program may still write without the triggers (an older one that dropped them).
TEST_F(BulkWriteTest, RowsCommittedWithoutTheTriggersAreCountedAfreshAtTheNextOpening) {
  std::mt19937 rng(9);
  std::string drop;
  // The names come from the lists the batch itself uses, so a table added there is dropped here as
  // well.
  for (const KeptUpkeep& u : kept_upkeeps())
    for (const auto& name : u.trigger_names) drop += "DROP TRIGGER " + name + ";";
  for (const TextUpkeep& t : text_upkeeps())
    for (const auto& name : t.trigger_names) drop += "DROP TRIGGER " + name + ";";
  // The triggers go in the same transaction as the writes: other sees both at once, rows that
  // nothing has counted.
  ASSERT_TRUE(db().exec("BEGIN; PRAGMA defer_foreign_keys = ON;" + drop));
  write_batch(rng, "x");
  ASSERT_TRUE(db().exec("COMMIT"));
  EXPECT_FALSE(every_table_kept(*other));
  // What the opening makes again.
  ASSERT_TRUE(ensure_text_search(*other));
  // The opening is done by the connection that wrote nothing, so it has to notice the absent
  // triggers from the file alone and count again.
  ASSERT_TRUE(ensure_gallery_counts(*other));
  EXPECT_TRUE(every_table_kept(*other));
  expect_every_table_matches(*other, "opened again");
}

TEST(BulkWriteSourcesTest, AKeptTableFollowingATableTheBatchCannotTraceIsRefused) {
  std::vector<KeptUpkeep> upkeeps = kept_upkeeps();
  const std::vector<std::string> known = {"photos", "sessions", "patients", "photo_tags",
                                          "photo_hashtags"};
  EXPECT_TRUE(check_watched_tables(upkeeps, known));
  // A made-up kept table that follows albums, a table not among the known ones; the error must
  // name both, so that whoever adds such a table sees what is to be taught to the batch.
  upkeeps.push_back({{"gallery_album_counts"}, "", {}, {{"albums", "id"}}, nullptr});
  EXPECT_EQ(check_watched_tables(upkeeps, known).error(),
            "écriture groupée refusée : la table tenue gallery_album_counts suit la table "
            "albums, dont l'écriture groupée ne sait pas retrouver les photos");
}

// A new table kept by triggers must be deferred by a batch, or named by it as kept row by row:
// otherwise a batch would either pay its triggers unawares or drop them uncounted. A trigger's kept
// tables are those it writes other than its own table and the sync's logs of changes, which record
// each row as it comes.
TEST(BulkWriteInventoryTest, EveryTableKeptByTriggersIsKnownToTheBatch) {
  // The process id keeps runs at the same time apart; the folder is cleared first in case an
  // earlier run with that id was stopped.
  const fs::path root =
      fs::temp_directory_path() / ("zv-bulk-inventory-" + std::to_string(::getpid()));
  fs::remove_all(root);
  {
    // The manager lives inside the braces, so the catalogue is closed before its folder is
    // removed.
    auto m = CatalogManager::create(new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    sql::Db& db = (*m)->conn;
    ASSERT_TRUE(ensure_text_search(db));
    ASSERT_TRUE(ensure_gallery_counts(db));
    auto triggers = db.query_all(
        "SELECT name, tbl_name, lower(sql) FROM main.sqlite_master WHERE type = 'trigger'", {},
        [](const sql::Row& r) -> Result<std::array<std::string, 3>> {
          ZV_TRY(std::string name, r.get<std::string>(0));
          ZV_TRY(std::string table, r.get<std::string>(1));
          ZV_TRY(std::string text, r.get<std::string>(2));
          return std::array{name, table, text};
        });
    ASSERT_TRUE(triggers) << triggers.error();
    // Tables and trigger names are gathered apart, since both must agree: a deferred table with a
    // trigger that is not deferred would be written during the batch and counted again by the
    // catch-up.
    std::set<std::string> deferred_tables, deferred_triggers;
    for (const KeptUpkeep& u : kept_upkeeps()) {
      deferred_tables.insert(u.tables.begin(), u.tables.end());
      deferred_triggers.insert(u.trigger_names.begin(), u.trigger_names.end());
    }
    for (const TextUpkeep& t : text_upkeeps()) {
      deferred_tables.insert(t.index);
      deferred_triggers.insert(t.trigger_names.begin(), t.trigger_names.end());
    }
    const std::set<std::string> logs = {"sync_queue", "sync_tombstones", "sync_row_changes"};
    const std::vector<std::string> kept = kept_row_by_row();
    const std::set<std::string> row_by_row(kept.begin(), kept.end());
    // Finds the table each statement writes, in text already put in lower case: \"insert or ignore
    // into main.gallery_stat_counts\" gives gallery_stat_counts.
    const std::regex writes(
        R"(\b(?:insert\s+(?:or\s+\w+\s+)?into|update(?:\s+or\s+\w+)?|delete\s+from)\s+(?:main\.)?(\w+))");
    // The rows of a deleted row go at once, batch or not: its share is nothing, as the
    // batch's catch-up then counts it.
    std::set<std::string> gone;
    for (const NamedRows& r : opened_tables_named_rows()) gone.insert(gone_trigger_name(r));
    std::set<std::string> seen;
    for (const auto& [name, on, text] : *triggers) {
      if (gone.count(name)) continue;
      for (std::sregex_iterator w(text.begin(), text.end(), writes), end; w != end; ++w) {
        // The pattern also meets words that are no tables: \"after update on photos\" gives on,
        // \"update of rating\" gives of, and \"do update set\" gives set. These are passed over,
        // with the trigger's own table and the logs.
        const std::string table = (*w)[1];
        if (table == "on" || table == "of" || table == "set" || table == on || logs.count(table))
          continue;
        seen.insert(table);
        if (deferred_tables.count(table))
          EXPECT_TRUE(deferred_triggers.count(name))
              << name << " keeps " << table << " but a batch leaves it in place";
        else
          EXPECT_TRUE(row_by_row.count(table))
              << name << " keeps " << table << ", which a batch neither defers nor names";
      }
    }
    // The reverse check: a deferred table no trigger writes points to a stale or misspelt name,
    // and would also show a pattern that no longer matches anything.
    for (const auto& table : deferred_tables)
      EXPECT_TRUE(seen.count(table)) << table << " is deferred but kept by no trigger";
  }
  fs::remove_all(root);
}

// Each patient's photos in the gallery's order, as kept, beside the same list read directly.
TEST_F(KeptCountsTest, EachPatientsOrderFollowsItsPhotosAndSessions) {
  ASSERT_TRUE(gallery_patient_order_kept(db()).value());
  auto expect_order_matches = [&](const std::string& when) {
    const std::string kept =
        text(db(),
             "SELECT group_concat(j, ';') FROM (SELECT json_array(patient_id, specialty_id, k, "
             "photo_id, SUM(n)) AS j FROM gallery_patient_order GROUP BY patient_id, specialty_id, "
             "k, photo_id HAVING SUM(n) <> 0 ORDER BY j)");
    // Only the photo's own deletion takes it off this list: photos of a trashed session stay in
    // it, unlike in the sums. The sort key is the capture date, else the creation date, else an
    // empty text.
    const std::string direct = text(
        db(),
        "SELECT group_concat(j, ';') FROM (SELECT json_array(s.patient_id, "
        "COALESCE(s.specialty_id, ''), COALESCE(p.captured_at_exif, p.created_at, ''), p.id, 1) "
        "AS j FROM photos p INNER JOIN sessions s ON s.id = p.session_id WHERE p.deleted_at IS "
        "NULL ORDER BY j)");
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(kept, direct) << when;
  };
  expect_order_matches("filled");
  // Each write touches another part of the key or another way for a row to come or go: dates,
  // session, patient, speciality, trash, changed ids, cascades and a new photo. They run in order
  // on the same data.
  const char* const writes[] = {
      "UPDATE photos SET captured_at_exif = '2031-01-01T00:00:00' WHERE id = 'pat0s0p1'",
      "UPDATE photos SET captured_at_exif = NULL, created_at = '2020-05-05 00:00:00' WHERE id = "
      "'pat0s0p1'",
      "UPDATE photos SET session_id = 'pat1s2' WHERE id = 'pat0s1p0'",
      "UPDATE sessions SET patient_id = 'pat2' WHERE id = 'pat3s0'",
      "UPDATE sessions SET specialty_id = NULL WHERE id = 'pat3s1'",
      "UPDATE sessions SET specialty_id = 'spec9' WHERE id = 'pat3s1'",
      "UPDATE photos SET deleted_at = datetime('now') WHERE session_id = 'pat4s0'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'pat4s0p3'",
      "PRAGMA defer_foreign_keys = ON; BEGIN; UPDATE sessions SET id = 'rekeyed' WHERE id = "
      "'pat4s1'; UPDATE photos SET session_id = 'rekeyed' WHERE session_id = 'pat4s1'; COMMIT",
      "PRAGMA defer_foreign_keys = ON; BEGIN; UPDATE photos SET id = 'rekeyed_photo' WHERE id = "
      "'pat4s2p0'; COMMIT",
      "DELETE FROM photos WHERE id = 'pat5s0p0'",
      "DELETE FROM sessions WHERE id = 'pat5s1'",
      "DELETE FROM patients WHERE id = 'pat1'",
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('new', 'pat0s0', "
      "'2040-01-01T00:00:00')",
  };
  for (const char* write : writes) {
    // Compared after each write, so a failure names the statement that caused it.
    ASSERT_TRUE(db().exec(write)) << write;
    expect_order_matches(write);
  }
  // Folded at the next opening, after a VACUUM that renumbered its rows.
  ASSERT_TRUE(other->exec("VACUUM"));
  // The fold must cope with rowids that no longer tell folded rows from changes.
  ASSERT_TRUE(ensure_gallery_counts(db()));
  expect_order_matches("folded");
  // After the fold each photo has a single row worth 1; a pair of amounts that cancel, or a row
  // left at 0, would show here though the sums agree.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gallery_patient_order WHERE n <> 1"), 0);
}

}  // namespace
}  // namespace zv::catalog
