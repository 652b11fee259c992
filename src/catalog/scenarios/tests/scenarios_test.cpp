// The name rule, the missing views and the series order, on a real catalogue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/scenarios/series_order.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {
namespace {

namespace fs = std::filesystem;

// Each pair gives a raw name and the exact result expected, covering the trim, the cut and their
// order.
TEST(NameRule, TrimsUnicodeSpaceAndCutsAtScalarValues) {
  const std::string e120 = [] {
    std::string s;
    // "é" takes two bytes in UTF-8, so a limit counted in bytes would stop at 60 of them and fail
    // the case below.
    for (int i = 0; i < 120; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Ortho\t", "Ortho"},
      {"\u00A0\u2003Face\u3000\u202F", "Face"},  // no-break, em and ideographic spaces
      {"a\u00A0b", "a\u00A0b"},                  // inner space stays
      {e120 + "éé", e120},                       // 120 characters, 240 bytes
      {std::string(119, 'x') + "  y", std::string(119, 'x') + " "},  // no trim after the cut
  };
  for (const auto& c : cases) {
    auto r = apply_name_rule(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Names made up only of white space must fail just as the empty one does, including the line
  // separator U+2028.
  for (const char* blank : {"", "   ", "\t\n", "\u2028\u00A0\u3000"}) {
    auto r = apply_name_rule(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le nom ne peut pas être vide");
  }
}

// In the first case the last filled step has index 3, so the gap at 2 is flagged and the empty
// step at 4 is not. With nothing filled there is no last filled step, and so no gap.
TEST(MissingSteps, OnlyGapsBeforeTheLastFilledStep) {
  struct Case {
    std::vector<bool> filled, missing;
  } cases[] = {
      {{true, true, false, true, false}, {false, false, true, false, false}},
      {{false, false, false, false, true}, {true, true, true, true, false}},
      {{false, false, false}, {false, false, false}},
      {{true, true, false, false}, {false, false, false, false}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_step_flags(c.filled), c.missing);
}

// Gives each test a new catalogue on disk with one patient, two live sessions and one in the
// trash. The tests add their own photos through photo() and read the order back.
class SeriesOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the folder, so it is emptied before and after each.
    dir = fs::temp_directory_path() / ("zv-series-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto m = CatalogManager::create(new_catalog_config(dir));
    ASSERT_TRUE(m) << m.error();
    mgr = *m;
    exec(
        "INSERT INTO patients (id, nom, prenom, profil_source_photo_id) VALUES "
        "('p1', 'A', 'B', 'u2')");
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Bilan'), ('other', 'Autre')");
    exec(
        "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
        "('s1', 'sc', 'Face', 0), ('s2', 'sc', 'Profil', 1), ('x', 'other', 'Ailleurs', 0)");
    // The later session is inserted first, so insertion order cannot pass for date order.
    exec(
        "INSERT INTO sessions (id, patient_id, title, scenario_id, captured_at) VALUES "
        "('late', 'p1', 'Tard', 'sc', '2024-02-01 10:00:00'), "
        "('early', 'p1', 'Tôt', 'sc', '2024-01-01 10:00:00'), "
        "('gone', 'p1', 'Corbeille', 'sc', '2023-01-01 10:00:00')");
    exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'gone'");
  }
  void TearDown() override {
    // The catalogue is let go before its files are deleted.
    mgr.reset();
    fs::remove_all(dir);
  }
  // A failed ASSERT returns from this helper only; the test is marked as failed but runs on.
  void exec(const std::string& sql) {
    auto r = mgr->conn.execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The last character of the id becomes the seconds of created_at, so "u2" is imported at
  // 2024-03-01 00:00:02. Ids must therefore end in a digit. A null step or exif is stored as NULL,
  // and the extra columns and values each start with their own comma.
  void photo(const std::string& id, const std::string& session, const char* step, const char* exif,
             const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec("INSERT INTO photos (id, session_id, scenario_step_id, captured_at_exif, created_at" +
         extra_cols + ") VALUES ('" + id + "', '" + session + "', " +
         (step ? "'" + std::string(step) + "'" : "NULL") + ", " +
         (exif ? "'" + std::string(exif) + "'" : "NULL") + ", '2024-03-01 00:00:0" +
         std::to_string(id.back() - '0') + "'" + extra_vals + ")");
  }
  std::vector<std::string> ids(const std::optional<std::string>& session = std::nullopt) {
    auto r = patient_photos_in_series_order(*mgr, "p1", session);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
      for (const auto& p : *r) out.push_back(p.id);
    return out;
  }

  fs::path dir;
  std::shared_ptr<CatalogManager> mgr;
};

// f1 comes before f2 although it was taken an hour later, because its step has position 0 and the
// step position outranks the time. The unfiled photos follow by time: o1 at 08:00, u1 at 09:00,
// then u2 in March. r1 is a reference photo, d1 is deleted and g1 lies in a deleted session, so
// all three stay out.
TEST_F(SeriesOrderTest, SessionsThenViewsThenUnfiledByCaptureTime) {
  photo("u1", "late", nullptr, "2024-02-01 09:00:00");
  photo("u2", "late", nullptr, nullptr);  // ordered by its import time (March)
  photo("f2", "late", "s2", "2024-02-01 11:00:00");
  photo("f1", "late", "s1", "2024-02-01 12:00:00");
  photo("o1", "late", "x", "2024-02-01 08:00:00");  // another scenario's step: unfiled
  photo("e1", "early", nullptr, "2024-01-01 10:00:00");
  photo("r1", "late", nullptr, "2024-01-01 00:00:00", ", is_reference", ", 1");
  photo("d1", "late", "s1", "2024-01-01 00:00:00", ", deleted_at", ", '2024-05-01'");
  photo("g1", "gone", "s1", "2023-01-01 00:00:00");
  EXPECT_EQ(ids(), (std::vector<std::string>{"e1", "f1", "f2", "o1", "u1", "u2"}));
  EXPECT_EQ(ids("early"), (std::vector<std::string>{"e1"}));

  auto rows = patient_photos_in_series_order(*mgr, "p1", std::string("late"));
  ASSERT_TRUE(rows) << rows.error();
  // Within "late" the order is f1, f2, o1, u1, u2, which gives the indexes 2, 1 and 4 used below.
  const auto& o1 = (*rows)[2];
  EXPECT_FALSE(o1.step_id || o1.step_name || o1.step_position);
  const auto& f2 = (*rows)[1];
  EXPECT_EQ(f2.step_id, "s2");
  EXPECT_EQ(f2.step_name, "Profil");
  EXPECT_EQ(f2.step_position, 1);
  EXPECT_EQ((*rows)[4].captured_at, "2024-03-01 00:00:02");  // u2 without EXIF time
  for (const auto& p : *rows) EXPECT_EQ(p.is_profile_photo, p.id == "u2") << p.id;
}

// Without steps or EXIF times the two photos fall back on created_at, so a1 is row 0. Its relative
// path lands under the root and its empty one gives no path, while the drive path and the absolute
// path of a2 come back as stored.
TEST_F(SeriesOrderTest, StoredPathsResolvedAgainstTheRoot) {
  photo("a1", "late", nullptr, nullptr, ", proxy_path, raw_path", ", 'media/p.jpg', ''");
  photo("a2", "late", nullptr, nullptr, ", proxy_path, raw_path", ", 'C:\\x\\p.jpg', '/abs/r.nef'");
  auto rows = patient_photos_in_series_order(*mgr, "p1", std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].proxy_path, dir / "media/p.jpg");
  EXPECT_FALSE((*rows)[0].original_path);
  EXPECT_EQ((*rows)[1].proxy_path, fs::path("C:\\x\\p.jpg"));
  EXPECT_EQ((*rows)[1].original_path, fs::path("/abs/r.nef"));
}

}  // namespace
}  // namespace zv::catalog
