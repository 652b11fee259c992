/*
 * Moves photos between patients and checks that the rows and the files on disk still agree
 * afterwards. photo_with_files() seeds a row with three real files, move() sends photos to patient
 * "to", and expect_files() follows the stored paths to the contents. The cases cover new and
 * existing target sessions, the removal of an emptied source session, shared, missing and clashing
 * files, and moves refused or failing part way. One case leaves the patient move aside and calls
 * the file placement step directly, to stop it between its commit and its clean-up.
 */
#include "photo_record_fixture.h"
#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/long_write_record.h"

namespace zv::catalog::testing {
namespace {

using Text = std::optional<std::string>;

// Patient "from" owns s1 and patient "to" has no session at the start, so a move that names no
// session has to make one.
class PhotoMoveTest : public PhotoTest {
 protected:
  void SetUp() override {
    PhotoTest::SetUp();
    patient("from", "Martin", "Paul");
    patient("to", "Dubois", "Anna");
    session("s1", "from");
  }
  // A photo of session s1 with its three files in the session's folders.
  void photo_with_files(const std::string& id, const std::string& sid = "s1",
                        const std::string& pid = "from") {
    // Each file's content is its kind and the photo's id, such as "raw a", so a file that ends up
    // under the wrong name can be told by reading it. The row starts as synced to let a later
    // "pending" mean something.
    photo(id, sid,
          {{"raw_path", session_file(pid, sid, "raw", id + ".cr2", "raw " + id)},
           {"proxy_path", session_file(pid, sid, "proxy", id + ".jpg", "proxy " + id)},
           {"thumb_path", session_file(pid, sid, "thumbs", id + ".jpg", "thumb " + id)},
           {"cached_thumbnail_path", id + "_edit.jpg"},
           {"sync_status", "synced"}});
  }
  // The target patient is always "to"; an argument left out is passed on as absent, not as an
  // empty text.
  Result<MoveToPatientResult> move(const std::vector<std::string>& ids, const Text& session = {},
                                   const Text& title = {}, const Text& specialty = {}) {
    return photo_move_to_patient(state, ids, "to", session, title, specialty);
  }
  // NULL comes back as an empty optional. A column name cannot be a bound parameter, so it is
  // pasted into the statement, while the id is bound.
  Text column(const std::string& id, const std::string& col) {
    return value<Text>("SELECT " + col + " FROM photos WHERE id = ?", {id});
  }
  // Every stored path of the photo names the file holding `content`.
  void expect_files(const std::string& id, const std::string& prefix) {
    // Only the folder and the content are compared, so a file that got a suffix in its name passes
    // as well. The ASSERT leaves this helper, not the calling test.
    for (const auto& [col, what] : std::vector<std::pair<std::string, std::string>>{
             {"raw_path", "raw "}, {"proxy_path", "proxy "}, {"thumb_path", "thumb "}}) {
      const Text stored = column(id, col);
      ASSERT_TRUE(stored) << id << " " << col;
      EXPECT_EQ(stored->rfind(prefix, 0), 0u) << *stored;
      EXPECT_EQ(read_file(root / *stored), what + id) << *stored;
    }
  }
};

TEST_F(PhotoMoveTest, TheOnlyPhotoGoesToANewSessionAndTheOldOneIsDeleted) {
  photo_with_files("a");
  // The patient's other session, in the trash, is no concern of the move.
  session("s0", "from");
  exec("UPDATE sessions SET deleted_at = datetime('now'), deleted_root = 's0' WHERE id = 's0'");
  auto r = move({"a"}, std::nullopt, std::nullopt, std::string("spec_1"));
  ASSERT_TRUE(r) << r.error();
  // The id of the new session is not known in advance, so it is spliced into the expected text.
  EXPECT_EQ(r->to_json().dump(), R"({"movedCount":1,"sessionId":")" + r->session_id +
                                     R"(","targetPatientName":"Dubois Anna"})");
  const std::string target = r->session_id;
  // No title was given, so the session gets the default one.
  EXPECT_EQ(value("SELECT title FROM sessions WHERE id = ?", {target}), default_session_title());
  EXPECT_EQ(value("SELECT patient_id FROM sessions WHERE id = ?", {target}), "to");
  EXPECT_EQ(value("SELECT last_specialty_id FROM patients WHERE id = 'to'"), "spec_1");
  expect_files("a", "media/patients/to/sessions/" + target + "/");
  EXPECT_EQ(column("a", "session_id"), target);
  EXPECT_EQ(column("a", "sync_status"), "pending");
  // This path is a bare name outside the session's folders, and the move leaves it as it was.
  EXPECT_EQ(column("a", "cached_thumbnail_path"), "a_edit.jpg");
  // The emptied session is gone with its folder, and the other workstations are told; the
  // trash holds only what the user put there.
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
  EXPECT_FALSE(fs::exists(root / "media/patients/from/sessions/s1"));
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'sessions' AND "
                       "record_id = 's1'"),
            1);
  // s1 was deleted outright. Had it gone through the trash, it would be listed here next to s0.
  EXPECT_EQ(value("SELECT group_concat(id) FROM sessions WHERE deleted_at IS NOT NULL"), "s0");
  EXPECT_EQ(logs.count("Session source vide s1 supprimée"), 1);
}

// A pulled row re-points a photo to another session before its files follow. Killed right after
// the row names the new files, the old names are left to the next opening, which takes them
// away; a photo still in the old session keeps its own.
TEST_F(PhotoMoveTest, APulledMoveKilledAfterItsCommitLeavesNoUnnamedFiles) {
  session("s2", "from");
  photo_with_files("a");
  photo_with_files("b");
  // Only the row changes; the three files of "a" are still in the folders of s1, as after a pull.
  exec("UPDATE photos SET session_id = 's2' WHERE id = 'a'");
  {
    // The block ends the hold on the lock before the next one takes it again.
    auto g = lock_open_catalog(state);
    ASSERT_TRUE(g) << g.error();
    CatalogManager& m = ***g;
    auto record = LongWriteRecord::begin(m.config, std::nullopt);
    ASSERT_TRUE(record) << record.error();
    auto old = place_photo_files_in_own_session(m.conn, m.config.root_path, m.config.media_path,
                                                "a", *record);
    ASSERT_TRUE(old) << old.error();
    // The new names are in place; the three old ones, original, proxy and thumbnail, are handed
    // back for the caller to remove, which this test never does.
    EXPECT_EQ(old->size(), 3u);
    // Killed here: neither the old names nor the record went.
  }
  {
    auto g = lock_open_catalog(state);
    ASSERT_TRUE(g) << g.error();
    // Does what the next opening would do with the record left behind: the old files of "a" go,
    // while those of "b", which a row still names in the same folders, stay.
    finish_unfinished_long_writes(***g);
  }
  expect_files("a", "media/patients/from/sessions/s2/");
  expect_files("b", "media/patients/from/sessions/s1/");
  const fs::path old = root / "media/patients/from/sessions/s1";
  for (const char* f : {"raw/a.cr2", "proxy/a.jpg", "thumbs/a.jpg"})
    EXPECT_FALSE(fs::exists(old / f)) << f;
}

// Already in the target session's folders, a photo's files keep their names.
TEST_F(PhotoMoveTest, APhotoMovedIntoItsOwnSessionKeepsItsFiles) {
  photo_with_files("a");
  // One text covers the three paths, and since || with a NULL gives NULL, a path that got lost
  // would show as well. There is a single photo, so no WHERE is needed.
  const auto before = value("SELECT raw_path || proxy_path || thumb_path FROM photos");
  // Source and target are the same session, which must be neither emptied nor deleted by the move.
  auto r = photo_move_to_patient(state, {"a"}, "from", std::string("s1"), {}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(value("SELECT raw_path || proxy_path || thumb_path FROM photos"), before);
  expect_files("a", "media/patients/from/sessions/s1/");
}

TEST_F(PhotoMoveTest, AFileNoPhotoNamesKeepsTheEmptiedSessionsFolder) {
  photo_with_files("a");
  // No row names this file, so the move has no right to delete it or the folder around it. The
  // session's row goes all the same.
  const std::string stray = session_file("from", "s1", "proxy", "notes.txt", "à garder");
  auto r = move({"a"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(read_file(root / stray), "à garder");
  // The folders it did not need are gone all the same.
  EXPECT_FALSE(fs::exists(root / "media/patients/from/sessions/s1/raw"));
  EXPECT_FALSE(fs::exists(root / "media/patients/from/sessions/s1/thumbs"));
}

TEST_F(PhotoMoveTest, AnOriginalAnotherPhotoSharesIsCopied) {
  photo_with_files("a");
  // Kept from before the move, since the row of "a" names another file afterwards.
  const Text shared = column("a", "raw_path");
  // b is a's duplicate: same original, own proxy.
  photo("b", "s1",
        {{"raw_path", *shared},
         {"proxy_path", session_file("from", "s1", "proxy", "b.jpg", "proxy b")}});
  session("s2", "to");
  auto r = move({"a"}, std::string("s2"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(column("b", "raw_path"), shared);
  EXPECT_EQ(read_file(root / *shared), "raw a");
  // Both photos end up with the same bytes under different names, so deleting one original later
  // does not take the other's away.
  EXPECT_EQ(read_file(root / *column("a", "raw_path")), "raw a");
  EXPECT_NE(column("a", "raw_path"), shared);
  // The proxy of "a" was not shared, so it was moved and nothing stays behind.
  EXPECT_FALSE(fs::exists(root / "media/patients/from/sessions/s1/proxy/a.jpg"));
  // s1 still holds b.
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions WHERE id = 's1' AND deleted_at IS NULL"), 1);
}

TEST_F(PhotoMoveTest, AnExistingTargetSessionGetsItsFoldersAndKeepsItsSpeciality) {
  photo_with_files("a");
  photo_with_files("keep");
  session("s2", "to", std::string("spec_old"));
  // A file of the same name is already there: the newcomer gets a suffix.
  const std::string clash = session_file("to", "s2", "raw", "a.cr2", "older");
  // An existing session may lack a folder; the move has to make it before the proxy can go there.
  fs::remove_all(root / "media/patients/to/sessions/s2/proxy");
  // The unknown id comes first to show that it is logged and skipped without stopping the photo
  // after it: one moved out of two asked.
  auto r = move({"nope", "a"}, std::string("s2"), std::nullopt, std::string("spec_new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->moved_count, 1u);
  EXPECT_EQ(logs.count("Photo nope non trouvée, ignorée: Query returned no rows"), 1);
  // The speciality given does not overwrite that of an existing session; it is only remembered as
  // the patient's last one.
  EXPECT_EQ(value("SELECT specialty_id FROM sessions WHERE id = 's2'"), "spec_old");
  EXPECT_EQ(value("SELECT last_specialty_id FROM patients WHERE id = 'to'"), "spec_new");
  expect_files("a", "media/patients/to/sessions/s2/");
  const std::string raw = *column("a", "raw_path");
  EXPECT_NE(raw, clash);
  // The suffix is an underscore and eight characters, hence 9 more. Cutting the 4 characters of
  // ".cr2" off the old name leaves its stem, so a.cr2 becomes a_, eight characters, then .cr2.
  EXPECT_TRUE(raw.size() == clash.size() + 9 &&
              raw.rfind(clash.substr(0, clash.size() - 4) + "_", 0) == 0 &&
              raw.substr(raw.size() - 4) == ".cr2")
      << raw;
  EXPECT_EQ(read_file(root / clash), "older");
}

TEST_F(PhotoMoveTest, AFailedPhotoHasItsFilesPutBack) {
  photo_with_files("a");
  photo_with_files("b");
  session("s2", "to");
  // Makes the row update of "b" fail while that of "a" goes through. A TEMP trigger exists only on
  // the connection that created it and leaves no trace in the catalogue file.
  exec(
      "CREATE TEMP TRIGGER refuse_b BEFORE UPDATE OF session_id ON photos WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refus de test'); END");
  auto r = move({"a", "b"}, std::string("s2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur mise à jour photo b: refus de test");
  // The move is not all or nothing: "a", handled first, stays in its new session although the call
  // as a whole reports the failure of "b".
  expect_files("a", "media/patients/to/sessions/s2/");
  expect_files("b", "media/patients/from/sessions/s1/");
  EXPECT_EQ(column("b", "sync_status"), "synced");
  // Nothing of "b" may be left in the target, or files would lie there that no row names.
  for (const char* sub : {"raw/b.cr2", "proxy/b.jpg", "thumbs/b.jpg"})
    EXPECT_FALSE(fs::exists(root / "media/patients/to/sessions/s2" / sub)) << sub;
}

TEST_F(PhotoMoveTest, HostileStoredPathsAreRefusedBeforeAnythingMoves) {
  write_file(dir / "outside" / "sentinel.cr2", "precious");
  photo_with_files("a");
  // Three ways out of the root: climbing at once, an absolute path, and climbing after a start
  // that looks like a normal media path.
  for (const std::string& hostile : std::vector<std::string>{
           "../outside/sentinel.cr2", (dir / "outside" / "sentinel.cr2").string(),
           "media/../../outside/sentinel.cr2"}) {
    photo("evil", "s1", {{"raw_path", hostile}});
    // Counted beforehand because this move names no session: a refusal that came too late would
    // leave a new, empty one behind.
    const auto sessions = value<int>("SELECT COUNT(*) FROM sessions");
    // "a" comes first in the list and still must not move, so the paths of both photos have to be
    // checked before the first file is touched.
    auto r = move({"a", "evil"});
    ASSERT_FALSE(r) << hostile;
    EXPECT_EQ(r.error(), "Erreur déplacement photo evil: Chemin hors du catalogue : " + hostile);
    EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions"), sessions);
    EXPECT_EQ(read_file(dir / "outside" / "sentinel.cr2"), "precious");
    expect_files("a", "media/patients/from/sessions/s1/");
    // The next round inserts the same id again.
    exec("DELETE FROM photos WHERE id = 'evil'");
  }
  // A folder inside the catalogue is no photo file either.
  session("s2", "to");
  // This path does lie under the root, so it passes that check and is refused with another error.
  photo("folder", "s1", {{"raw_path", "media/patients/from"}});
  auto r = move({"folder"}, std::string("s2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Pas un fichier: media/patients/from");
  expect_files("a", "media/patients/from/sessions/s1/");
}

TEST_F(PhotoMoveTest, RefusalsBeforeAnyChange) {
  photo_with_files("a");
  session("s9", "from");
  struct Case {
    std::vector<std::string> ids;
    std::string patient;
    Text session;
    std::string error;
  };
  // In order: no photo at all, an unknown patient, an unknown session, and a session that exists
  // but belongs to "from".
  const Case cases[] = {
      {{}, "to", {}, "Aucune photo à déplacer"},
      {{"a"}, "nobody", {}, "Patient cible non trouvé"},
      {{"a"}, "to", std::string("nosession"), "Session cible non trouvée"},
      {{"a"}, "to", std::string("s9"), "La session cible n'appartient pas au patient cible"},
  };
  for (const auto& c : cases) {
    auto r = photo_move_to_patient(state, c.ids, c.patient, c.session, {}, {});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Still s1 and s9: none of the refusals made a session first.
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions"), 2);
  expect_files("a", "media/patients/from/sessions/s1/");
}

TEST_F(PhotoMoveTest, ASourceSessionWithAPhotoInTheTrashStays) {
  photo_with_files("a");
  // This row still belongs to s1. Once "a" and "lost" have left, it is the one thing that keeps
  // the session and its folder, as restoring it needs somewhere to go.
  photo("trashed", "s1", {{"deleted_at", "2024-01-01 00:00:00"}, {"deleted_root", "trashed"}});
  // The original named here is never written to disk, while the proxy is.
  photo("lost", "s1",
        {{"raw_path", "media/patients/from/sessions/s1/raw/lost.cr2"},
         {"proxy_path", session_file("from", "s1", "proxy", "lost.jpg", "p")}});
  auto r = move({"a", "lost"});
  ASSERT_TRUE(r) << r.error();
  // A missing original does not stop the move, and the photo counts as moved.
  EXPECT_EQ(r->moved_count, 2u);
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM sessions WHERE id = 's1' AND deleted_at IS NULL"), 1);
  EXPECT_TRUE(fs::is_directory(root / "media/patients/from/sessions/s1"));
  // A missing original is written as none; its proxy still moves.
  EXPECT_FALSE(column("lost", "raw_path"));
  EXPECT_EQ(column("lost", "proxy_path"),
            "media/patients/to/sessions/" + r->session_id + "/proxy/lost.jpg");
}

}  // namespace
}  // namespace zv::catalog::testing
