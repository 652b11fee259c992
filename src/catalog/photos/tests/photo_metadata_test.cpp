/*
 * Sets the rating, pick status, colour label and notes of one photo, reads its notes and hashtags
 * back, and checks what is stored and which error text comes out. Photo "a" starts as synced, so a
 * setter that marks the row shows up as "pending". Closing the catalogue part way tells the checks
 * made on the argument alone from those that need the database.
 */
#include "photo_record_fixture.h"
#include "zelvio/catalog/photos/photo_record_ops.h"

namespace zv::catalog::testing {
namespace {

class PhotoMetadataTest : public PhotoTest {
 protected:
  void SetUp() override {
    PhotoTest::SetUp();
    patient("p1");
    session("s1", "p1");
    photo("a", "s1", {{"sync_status", "synced"}});
  }
  std::string sync_status() { return value("SELECT sync_status FROM photos WHERE id = 'a'"); }
};

TEST_F(PhotoMetadataTest, RatingIsClampedAndMarksTheRowPending) {
  // Values below 0 become 0 and those above 5 become 5; the two ends of int show that the clamp
  // holds at the extremes too.
  const std::pair<int, int> cases[] = {{-3, 0}, {9, 5}, {3, 3}, {INT32_MIN, 0}, {INT32_MAX, 5}};
  for (auto [given, stored] : cases) {
    // Without this reset, the "pending" left by the previous round would satisfy the check below.
    exec("UPDATE photos SET sync_status = 'synced'");
    ASSERT_TRUE(photo_set_rating(state, "a", given)) << given;
    EXPECT_EQ(value<int>("SELECT rating FROM photos WHERE id = 'a'"), stored) << given;
    EXPECT_EQ(sync_status(), "pending");
  }
  // An unknown id is no error for the setter: it simply changes no row. "a" holds 5 from the last
  // round, so a count of 0 for rating 4 proves it.
  EXPECT_TRUE(photo_set_rating(state, "unknown", 4));
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM photos WHERE rating = 4"), 0);
}

TEST_F(PhotoMetadataTest, PickStatusOutsideTheCheckListIsTheDatabasesRefusal) {
  ASSERT_TRUE(photo_set_pick_status(state, "a", "pick"));
  EXPECT_EQ(value("SELECT pick_status FROM photos WHERE id = 'a'"), "pick");
  EXPECT_EQ(sync_status(), "pending");
  auto r = photo_set_pick_status(state, "a", "maybe");
  ASSERT_FALSE(r);
  // A test for the start of the text only, as what follows is the database's own wording of the
  // constraint.
  EXPECT_EQ(r.error().rfind("Erreur mise à jour: CHECK constraint failed: ", 0), 0u) << r.error();
  EXPECT_EQ(value("SELECT pick_status FROM photos WHERE id = 'a'"), "pick");
}

TEST_F(PhotoMetadataTest, ColourLabelsAreCheckedBeforeTheCatalogue) {
  // "none" is stored as a word, not as NULL.
  ASSERT_TRUE(photo_set_color_label(state, "a", "none"));
  EXPECT_EQ(value("SELECT color_label FROM photos WHERE id = 'a'"), "none");
  ASSERT_TRUE(photo_set_color_label(state, "a", "purple"));
  EXPECT_EQ(value("SELECT color_label FROM photos WHERE id = 'a'"), "purple");
  close_catalog();
  // The same closed catalogue gives two errors: "Red" fails on its colour, "red" gets as far as
  // the catalogue. So the colour is checked first, and its case matters.
  auto r = photo_set_color_label(state, "a", "Red");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Couleur invalide: Red. Couleurs valides: [\"none\", \"red\", \"orange\", \"yellow\", "
            "\"green\", \"blue\", \"purple\"]");
  auto closed = photo_set_color_label(state, "a", "red");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Catalogue non ouvert");
}

TEST_F(PhotoMetadataTest, NotesAreTrimmedOfUnicodeWhiteSpace) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  \n\t\r ", std::nullopt},
      {"", std::nullopt},
      {"  contrôle à 6 mois \n", "contrôle à 6 mois"},
      {"\u00A0\u3000note\u2003\u202F", "note"},
      {"a\u00A0b", "a\u00A0b"},
      {"é", "é"},
  };
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(photo_set_notes(state, "a", given));
    EXPECT_EQ(value<std::optional<std::string>>("SELECT notes FROM photos WHERE id = 'a'"), stored)
        << given;
  }
}

TEST_F(PhotoMetadataTest, MetadataHasNotesAndHashtagsMostUsedFirst) {
  auto empty = photo_get_metadata(state, "a");
  ASSERT_TRUE(empty) << empty.error();
  // A photo without notes or hashtags gives an empty text and an empty array, never null.
  EXPECT_EQ(empty->dump(), R"({"hashtags":[],"notes":""})");

  exec("UPDATE photos SET notes = 'à revoir' WHERE id = 'a'");
  exec(
      "INSERT INTO hashtags (id, label, usage_count) VALUES ('h1', 'molaire', 5), "
      "('h2', 'incisive', 9), ('h3', 'canine', 5), ('h4', 'autre', 50)");
  // h4 has the highest count but is not linked to "a", so it must not appear. h2 leads with 9; h1
  // and h3 tie at 5, and the label puts "canine" before "molaire" although h1 has the lower id.
  exec(
      "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('a', 'h1'), ('a', 'h2'), "
      "('a', 'h3')");
  auto r = photo_get_metadata(state, "a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"hashtags":[{"id":"h2","label":"incisive","usageCount":9},)"
                       R"({"id":"h3","label":"canine","usageCount":5},)"
                       R"({"id":"h1","label":"molaire","usageCount":5}],"notes":"à revoir"})");

  // Unlike the rating setter, the reader treats an unknown id as an error.
  auto unknown = photo_get_metadata(state, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Photo non trouvée: Query returned no rows");
}

TEST_F(PhotoMetadataTest, NoCatalogueOrAPoisonedLock) {
  close_catalog();
  EXPECT_EQ(photo_set_rating(state, "a", 1).error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_set_pick_status(state, "a", "pick").error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_set_notes(state, "a", "x").error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_get_metadata(state, "a").error(), "Catalogue non ouvert");
  // The exception destroys the guard while unwinding, and that is what poisons the lock. The
  // catalogue is still closed at this point, yet the error is now about the lock: it is looked at
  // before the catalogue.
  try {
    auto g = state.inner.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(photo_set_rating(state, "a", 1).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(photo_get_metadata(state, "a").error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace zv::catalog::testing
