/*
 * Feeds small catalogues to evolution_get_patient_data and checks the JSON that comes back:
 * sessions, photos and label groups of one patient. Rows go in through the fixture's helpers, then
 * plain SQL bends them into the state a test needs, such as a trashed session or a missing path.
 * The call reads the same state, and the ids it returns are compared in order, since the order is
 * part of what is promised.
 */
#include "zelvio/catalog/patients/evolution.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"

namespace zv::catalog::testing {
namespace {

class EvolutionTest : public PatientsTest {
 protected:
  // A failed call is reported here and gives a null json, so a test goes on to show its other
  // mismatches. The error text is only evaluated when the check fails.
  json data(const std::string& pid) {
    auto r = evolution_get_patient_data(state, pid);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The fixture's photo() makes the row and an UPDATE fills the rest. An argument left as nullopt
  // is written as NULL, label included.
  void photo_at(const std::string& id, const std::string& sid,
                const std::optional<std::string>& exif, const std::optional<std::string>& name,
                const std::optional<std::string>& label = std::nullopt) {
    photo(id, sid);
    exec("UPDATE photos SET captured_at_exif = ?, original_filename = ?, label_id = ? WHERE id = ?",
         {exif, name, label, id});
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(EvolutionTest, UnknownPatientGivesThreeEmptyLists) {
  EXPECT_EQ(data("nobody"), json({{"sessions", json::array()},
                                  {"photos", json::array()},
                                  {"labelGroups", json::array()}}));
}

// Sessions are inserted newest first and photos in the order z, y, x, so insertion order cannot
// pass for the expected one. x leads on its own EXIF date although its session is the later one.
TEST_F(EvolutionTest, PhotosInCaptureOrderWithResolvedPaths) {
  patient("p1", "A", "B");
  session("s2", "p1", "Suivi", std::nullopt, "2024-06-01 10:00:00");
  session("s1", "p1", "Début", std::nullopt, "2024-01-01 10:00:00");
  photo_at("z", "s1", std::nullopt, "b.jpg");       // takes its session's date
  photo_at("y", "s1", std::nullopt, std::nullopt);  // no file name sorts first
  photo_at("x", "s2", "2023-12-31 09:00:00", "late-exif.jpg");
  // A relative path comes back joined to the catalogue root; NULL and the empty string both come
  // back as null.
  exec(
      "UPDATE photos SET raw_path = 'media/r.nef', proxy_path = NULL, thumb_path = '' "
      "WHERE id = 'z'");
  // Drive, network share and Unix absolute paths must come back untouched on whichever platform
  // runs the test.
  exec(
      "UPDATE photos SET raw_path = 'C:\\cat\\r.nef', proxy_path = '\\\\srv\\p.jpg', "
      "thumb_path = '/abs/t.jpg' WHERE id = 'x'");

  const json d = data("p1");
  EXPECT_EQ(ids(d["sessions"]), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(d["sessions"][0].size(), 8u);
  EXPECT_EQ(ids(d["photos"]), (std::vector<std::string>{"x", "y", "z"}));
  const json& x = d["photos"][0];
  EXPECT_EQ(x.size(), 15u);
  EXPECT_EQ(x["rawPath"], "C:\\cat\\r.nef");
  EXPECT_EQ(x["proxyPath"], "\\\\srv\\p.jpg");
  EXPECT_EQ(x["thumbPath"], "/abs/t.jpg");
  EXPECT_EQ(x["capturedAt"], "2023-12-31 09:00:00");
  const json& y = d["photos"][1];
  EXPECT_EQ(y["mediaPending"], true);
  EXPECT_EQ(y["capturedAtExif"], nullptr);
  EXPECT_EQ(y["capturedAt"], "2024-01-01 10:00:00");
  const json& z = d["photos"][2];
  EXPECT_EQ(z["rawPath"], (root / "media/r.nef").string());
  EXPECT_EQ(z["proxyPath"], nullptr);
  EXPECT_EQ(z["thumbPath"], nullptr);
  EXPECT_EQ(z["mediaPending"], false);
}

TEST_F(EvolutionTest, TrashedRowsAreLeftOutOfEveryList) {
  patient("p1", "A", "B");
  session("s1", "p1", std::nullopt, std::nullopt, "2024-01-01 10:00:00");
  session("s2", "p1", std::nullopt, std::nullopt, "2024-06-01 10:00:00");
  session("s-trash", "p1", std::nullopt, std::nullopt, "2024-03-01 10:00:00");
  exec("INSERT INTO custom_labels (id, label_text) VALUES ('L1', 'Sourire'), ('L2', 'Profil')");
  photo_at("a", "s1", std::nullopt, "a", "L1");
  photo_at("b", "s2", "2024-07-01 08:00:00", "b", "L1");
  photo_at("c", "s2", std::nullopt, "c", "L2");
  photo_at("d", "s2", "2025-01-01 00:00:00", "d", "L1");  // trashed photo
  photo_at("e", "s-trash", std::nullopt, "e", "L2");      // photo of a trashed session
  photo_at("f", "s1", std::nullopt, "f");
  // A label row another workstation removed: the photo still names it.
  exec("PRAGMA foreign_keys = OFF");
  exec("UPDATE photos SET label_id = 'no-such-label' WHERE id = 'f'");
  exec("PRAGMA foreign_keys = ON");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'd'");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's-trash'");

  const json d = data("p1");
  EXPECT_EQ(ids(d["sessions"]), (std::vector<std::string>{"s1", "s2"}));
  // a and f share the date of s1 and are ordered by file name; c takes 2024-06-01 from s2, ahead
  // of b's own 2024-07-01.
  EXPECT_EQ(ids(d["photos"]), (std::vector<std::string>{"a", "f", "c", "b"}));
  EXPECT_EQ(d["photos"][1]["labelId"], "no-such-label");
  EXPECT_EQ(d["photos"][1]["labelText"], nullptr);
  EXPECT_EQ(d["photos"][0]["labelText"], "Sourire");
  // L1 counts a and b; counting d would make it 3 and move lastDate to 2025. L2 counts c alone
  // because e sits in a trashed session, and f's dangling label opens no group.
  EXPECT_EQ(d["labelGroups"], json::parse(R"([{"id":"L1","text":"Sourire","count":2,
              "firstDate":"2024-01-01 10:00:00","lastDate":"2024-07-01 08:00:00"},
              {"id":"L2","text":"Profil","count":1,
              "firstDate":"2024-06-01 10:00:00","lastDate":"2024-06-01 10:00:00"}])"));
}

TEST_F(EvolutionTest, AnUnreadableRowEndsTheCommandWithItsError) {
  patient("p1", "A", "B");
  session("s1", "p1");
  photo("a", "s1");
  exec("UPDATE photos SET rating = NULL");
  auto r = evolution_get_patient_data(state, "p1");
  ASSERT_FALSE(r);
  // rfind with position 0 equals 0 only for a prefix, so the message may go on after the column
  // index.
  EXPECT_EQ(r.error().rfind("Invalid column type Null at index: 9", 0), 0u) << r.error();
}

}  // namespace
}  // namespace zv::catalog::testing
