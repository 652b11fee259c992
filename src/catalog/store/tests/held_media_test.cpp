#include "zelvio/catalog/store/held_media.h"

#include <functional>

#include "trash_fixture.h"
#include "zelvio/catalog/store/erasure.h"
#include "zelvio/catalog/store/trash.h"

namespace zv::catalog::testing {
namespace {

class HeldMediaTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    auto made = ensure_held_media(db());
    ASSERT_TRUE(made) << made.error();
  }
  void holding(const std::string& id, const std::string& sid, const std::string& hash,
               const Text& raw = std::string("media/raw.jpg")) {
    photo(id, sid, raw, std::nullopt, std::nullopt, std::nullopt, std::nullopt, hash);
  }
  void purge(const std::string& root_id) {
    auto r = purge_trash_root(*m, std::nullopt, root_id);
    ASSERT_TRUE(r) << r.error();
  }
  std::string rows(const std::string& select) {
    auto r = db().query_value<std::string>("SELECT COALESCE(group_concat(x, ' '), '') FROM (" +
                                           select + " ORDER BY 1)");
    EXPECT_TRUE(r) << r.error();
    return r.value_or("<error>");
  }
  // hash:named/held, as kept and as read off the photos and patients.
  std::string kept() {
    return rows("SELECT hash || ':' || named || '/' || held AS x FROM held_media");
  }
  std::string direct() {
    return rows(
        "SELECT h || ':' || COUNT(*) || '/' || SUM(k) AS x FROM (SELECT raw_content_hash AS h, "
        "COALESCE(raw_path <> '', 0) AS k FROM photos WHERE raw_content_hash <> '' UNION ALL "
        "SELECT profil_picture_hash, COALESCE(profil_picture <> '', 0) FROM patients WHERE "
        "profil_picture_hash <> '') GROUP BY h");
  }
  std::string on_server() { return rows("SELECT hash AS x FROM held_media WHERE on_server = 1"); }
  std::string offered() {
    return rows(std::string("SELECT hash AS x FROM held_media q WHERE ") + kHeldMediaToOffer);
  }
  std::uint64_t without_files() {
    auto n = count_photos_without_files(db());
    EXPECT_TRUE(n) << n.error();
    return n.value_or(~0ull);
  }
  std::int64_t direct_without_files() {
    return count(
        "SELECT COUNT(*) FROM photos WHERE raw_path IS NULL AND proxy_path IS NULL AND "
        "thumb_path IS NULL");
  }
};

TEST_F(HeldMediaTest, TheRecordFollowsEveryChangeAndForgetsTheServerWithTheLastPhoto) {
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
  holding("awaited", "sb", "h-awaited", std::nullopt);
  photo("unhashed", "sa");
  holding("photo", "sb", "h-photo");
  holding("changed", "sc", "h-old");
  exec(
      "UPDATE patients SET profil_picture = 'me.jpg', profil_picture_hash = 'h-face' WHERE "
      "id = 'pb'");
  EXPECT_EQ(kept(), direct());
  EXPECT_EQ(without_files(), 2u);  // the unhashed photo and the awaited one
  for (const char* h : {"h-alone", "h-twice", "h-kept", "h-awaited", "h-photo", "h-old", "h-face"})
    ASSERT_TRUE(note_held_by_server(db(), h));
  ASSERT_TRUE(note_held_by_server(db(), "h-named-by-none"));
  EXPECT_EQ(offered(), "");

  const struct {
    std::function<void()> change;
    const char* server;  // what is still known to be on the server
    const char* offered;
  } steps[] = {
      // The awaited photo's file arrives and goes: its picture stays known on the server.
      {[&] { exec("UPDATE photos SET raw_path = 'media/a.jpg' WHERE id = 'awaited'"); },
       "h-alone h-awaited h-face h-kept h-old h-photo h-twice", ""},
      {[&] { exec("UPDATE photos SET raw_path = NULL, thumb_path = 't' WHERE id = 'awaited'"); },
       "h-alone h-awaited h-face h-kept h-old h-photo h-twice", ""},
      {[&] {
         trash("sessions", "id = 'sa'", "sa");
         trash("photos", "session_id = 'sa'", "sa");
         purge("sa");
       },
       "h-awaited h-face h-kept h-old h-photo", ""},
      {[&] {
         trash("photos", "id = 'photo'", "photo");
         purge("photo");
       },
       "h-awaited h-face h-kept h-old", ""},
      // Another picture: the new one is offered, the old one forgotten.
      {[&] { exec("UPDATE photos SET raw_content_hash = 'h-new' WHERE id = 'changed'"); },
       "h-awaited h-face h-kept", "h-new"},
      // The same picture imported again is offered again.
      {[&] { holding("again", "sb", "h-alone"); }, "h-awaited h-face h-kept", "h-alone h-new"},
      {[&] { ASSERT_TRUE(forget_held_by_server(db(), "h-kept")); }, "h-awaited h-face",
       "h-alone h-kept h-new"},
      // An erasure takes the photos and the picture along with their patient.
      {[&] {
         auto erased = patient_erase_immediate(*m, std::nullopt, "pb");
         ASSERT_TRUE(erased) << erased.error();
       },
       "h-awaited", "h-alone"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(kept(), direct()) << step.server;
    EXPECT_EQ(on_server(), step.server);
    EXPECT_EQ(offered(), step.offered);
    EXPECT_EQ(std::int64_t(without_files()), direct_without_files()) << step.server;
  }
}

// Photos waiting for their files stay counted while photos holding theirs go.
TEST_F(HeldMediaTest, OnlyAPhotoWithoutFilesLowersTheCountAsItGoes) {
  patient("pa");
  session("sa", "pa");
  holding("received", "sa", "h-received");
  holding("awaited-1", "sa", "h-1", std::nullopt);
  holding("awaited-2", "sa", "h-2", std::nullopt);
  EXPECT_EQ(without_files(), 2u);
  exec("DELETE FROM photos WHERE id = 'received'");
  EXPECT_EQ(without_files(), 2u);
  exec("DELETE FROM photos WHERE id = 'awaited-1'");
  EXPECT_EQ(without_files(), 1u);
}

TEST_F(HeldMediaTest, AnEarlierVersionsRecordsComeOutTheSame) {
  patient("pa");
  session("sa", "pa");
  holding("up", "sa", "h-up");            // the server holds it
  holding("unheld", "sa", "h-unheld");    // imported again since its last photo went
  holding("offered", "sa", "h-offered");  // the server lacks it
  photo("bare", "sa");
  // What an earlier version kept, with one of its triggers; the server's record of a picture
  // no photo names any more has nothing left to say.
  exec("DROP TABLE held_media");
  exec("DROP TABLE photos_without_files");
  ASSERT_TRUE(db().exec(
      "CREATE TABLE media_upload_state (blake3 TEXT PRIMARY KEY, uploaded_at TEXT NOT NULL "
      "DEFAULT (datetime('now')));"
      "INSERT INTO media_upload_state (blake3) VALUES ('h-up'), ('h-unheld'), ('h-gone');"
      "CREATE TABLE unheld_media (hash TEXT PRIMARY KEY) WITHOUT ROWID;"
      "INSERT INTO unheld_media VALUES ('h-unheld');"
      "CREATE TABLE media_to_offer (blake3 TEXT PRIMARY KEY);"
      "INSERT INTO media_to_offer VALUES ('h-offered');"
      "CREATE TRIGGER trg_photos_media_to_offer AFTER INSERT ON photos BEGIN INSERT OR IGNORE "
      "INTO media_to_offer (blake3) VALUES (NEW.raw_content_hash); END;"));
  ASSERT_TRUE(ensure_held_media(db()));
  EXPECT_EQ(kept(), direct());
  EXPECT_EQ(on_server(), "h-up");
  EXPECT_EQ(offered(), "h-offered h-unheld");
  EXPECT_EQ(without_files(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('media_upload_state', "
                  "'unheld_media', 'media_to_offer', 'trg_photos_media_to_offer')"),
            0);

  // A trigger lost: the counts are made again, what the server holds is kept.
  exec("DROP TRIGGER trg_held_media_photos_insert");
  holding("unseen", "sa", "h-up");
  ASSERT_TRUE(ensure_held_media(db()));
  EXPECT_EQ(kept(), direct());
  EXPECT_EQ(on_server(), "h-up");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_held_media_%'"), 8);
}

}  // namespace
}  // namespace zv::catalog::testing
