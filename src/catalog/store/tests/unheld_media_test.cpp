/*
 * Checks that the hash of a picture is noted when the last photo carrying it disappears, whether
 * by purge, by erasure or by a change of hash. The noting is done by triggers on the database, so
 * the tests act through ordinary operations and then read what was gathered. Taking the list also
 * empties it, so each check covers what happened since the one before.
 */
#include "zelvio/catalog/store/unheld_media.h"

#include <algorithm>

#include "trash_fixture.h"
#include "zelvio/catalog/store/erasure.h"
#include "zelvio/catalog/store/trash.h"

namespace zv::catalog::testing {
namespace {

using Hashes = std::vector<std::string>;

class UnheldMediaTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The base setup must come first, as it opens the database; the triggers must exist before the
    // photos go, or nothing would be noted.
    auto made = ensure_unheld_media(db());
    ASSERT_TRUE(made) << made.error();
  }
  void holding(const std::string& id, const std::string& sid, const std::string& hash) {
    photo(id, sid, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, hash);
  }
  void purge(const std::string& root_id) {
    auto r = purge_trash_root(*m, std::nullopt, root_id);
    ASSERT_TRUE(r) << r.error();
  }
  // Sorted, so that tests do not depend on the order of the rows. An error yields a marker, since
  // an empty list would pass for "nothing noted".
  Hashes taken() {
    auto t = take_unheld_media(db());
    EXPECT_TRUE(t) << t.error();
    Hashes out = t ? *t : Hashes{"<error>"};
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UnheldMediaTest, APictureIsNotedWhenItsLastPhotoGoesHowever) {
  patient("pa");
  session("sa", "pa");
  session("sb", "pa");
  patient("pb");
  session("sc", "pb");
  holding("alone", "sa", "h-alone");
  holding("twice-1", "sa", "h-twice");  // both photos of it go in one purge
  holding("twice-2", "sa", "h-twice");
  holding("kept-here", "sa", "h-kept");
  holding("kept-there", "sc", "h-kept");
  photo("unhashed", "sa");
  holding("photo", "sb", "h-photo");
  holding("changed", "sc", "h-old");

  trash("sessions", "id = 'sa'", "sa");
  trash("photos", "session_id = 'sa'", "sa");
  purge("sa");
  trash("photos", "id = 'photo'", "photo");
  purge("photo");
  exec("UPDATE photos SET raw_content_hash = 'h-new' WHERE id = 'changed'");
  // h-twice appears once though two photos went, h-kept is absent because pb still holds it, the
  // photo without a hash adds nothing, and h-old comes from the update.
  EXPECT_EQ(taken(), (Hashes{"h-alone", "h-old", "h-photo", "h-twice"}));
  EXPECT_EQ(taken(), Hashes{});

  // An erasure takes the photos along with their patient.
  auto erased = patient_erase_immediate(*m, std::nullopt, "pb");
  ASSERT_TRUE(erased) << erased.error();
  // pb held the last photo of h-kept, and the changed photo now counts under its new hash.
  EXPECT_EQ(taken(), (Hashes{"h-kept", "h-new"}));

  // A catalogue that never had the table has noted nothing.
  exec("DROP TRIGGER trg_unheld_media_delete");
  exec("DROP TRIGGER trg_unheld_media_update");
  exec("DROP TABLE unheld_media");
  EXPECT_EQ(taken(), Hashes{});
  ASSERT_TRUE(ensure_unheld_media(db()));
  // The table and its two triggers, all made again by the call above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%unheld_media%'"), 3);
}

}  // namespace
}  // namespace zv::catalog::testing
