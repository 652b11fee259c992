/*
 * Erases patients and purges trash roots on a catalogue with files on disk, then reads back the
 * rows, the media folder, the thumbnail cache and the journal. Each test builds its rows with the
 * fixture's helpers, calls patient_erase_immediate through erase or purge_trash_root directly, and
 * compares what is left. Rows shared with a surviving patient are set beside rows the erased one
 * held alone, since the rule under test is that the last holder takes a thing with it. A purge
 * needs its rows put in the trash first, under the root id it is given.
 */
#include "zelvio/catalog/store/erasure.h"

#include <utility>
#include <vector>

#include "trash_fixture.h"
#include "zelvio/catalog/store/trash.h"

namespace zv::catalog::testing {
namespace {

class ErasureTest : public CatalogTest {
 protected:
  std::optional<fs::path> cache() { return dir / "cache" / "thumbnails"; }
  // A failure is reported here and gives 999, a count none of these tests expects, so a caller
  // that compares the result fails too.
  std::uint64_t erase(const std::string& pid) {
    auto r = patient_erase_immediate(*m, cache(), pid);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : 999;
  }
};

// The expected sums rest on who else holds a thing: a1 and a3 belong to pa alone, a2 shares its
// file and hash with b1 of pb.
TEST_F(ErasureTest, LeavesNothingOfThePatientAndKeepsWhatOthersUse) {
  const std::string sdir = "media/patients/pa/sessions/sa1/";
  patient("pa", "Effacer", "Moi");
  session("sa1", "pa");
  photo("a1", "sa1", sdir + "raw/a1.cr2", sdir + "proxy/a1.jpg", sdir + "thumbs/a1.jpg", "a1.jpg",
        std::nullopt, "h-only-a");
  photo("a2", "sa1", "media/shared/s.cr2", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "h-shared");
  // A second photo on a1's file and hash. Both go in one erasure, so neither may count as a reason
  // to keep the file, and the hash is queued once.
  photo("a3", "sa1", sdir + "raw/a1.cr2", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "h-only-a");
  for (const char* f : {"raw/a1.cr2", "proxy/a1.jpg", "thumbs/a1.jpg"}) file(sdir + f);
  // No row names this file; it goes because it lies in the patient's folder.
  file("media/patients/pa/profil/profile.jpg");
  const fs::path cached = write_file(*cache() / "a1.jpg", "t");
  const fs::path shared = file("media/shared/s.cr2");
  patient("pb");
  session("sb1", "pb");
  photo("b1", "sb1", "media/shared/s.cr2", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "h-shared");
  photo("b2", "sb1");
  // A surviving photo refers to one being erased: the reference has to be cleared while b2 itself
  // stays.
  exec("UPDATE photos SET duplicate_of = 'a1' WHERE id = 'b2'");
  const char* of_a =
      "SELECT COUNT(*) FROM sync_queue WHERE record_id IN ('pa', 'sa1', 'a1', 'a2', 'a3')";
  // Shows that the queue held rows of pa, without which the zero after the erasure would prove
  // nothing.
  ASSERT_GT(count(of_a), 0);
  exec("PRAGMA secure_delete = 0");  // Debian's SQLite turns it on by default

  // One hash: h-only-a, held twice by pa. h-shared is still held by b1 and is not queued.
  EXPECT_EQ(erase("pa"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_media_erasures"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_media_erasures WHERE hash = 'h-only-a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = 'pa'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = 'pa'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id IN ('a1', 'a2', 'a3')"), 0);
  EXPECT_EQ(count(of_a), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM sync_queue WHERE record_id IN ('pb', 'b1')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE duplicate_of IS NOT NULL"), 0);
  EXPECT_FALSE(fs::exists(root / "media/patients/pa"));
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(fs::exists(shared));
  // The connection is left as it was, and the journal holds no copy of the erased pages.
  EXPECT_EQ(count("PRAGMA secure_delete"), 0);
  // Size 0 means the log was truncated; a plain checkpoint copies the pages but leaves the old
  // frames in the file.
  EXPECT_EQ(fs::file_size(root / "catalog.db-wal"), 0u);
}

// A hashtag put only on the erased patient's photos was typed about them and goes; one another
// photo carries, and one on no photo yet, stay. A purge of a session or a photo alike.
TEST_F(ErasureTest, TheHashtagsThatWereThePatientsAloneGoWithIt) {
  patient("pa");
  session("sa", "pa");
  photo("a1", "sa");
  photo("a2", "sa");
  patient("pb");
  session("sb", "pb");
  photo("b1", "sb");
  photo("b2", "sb");
  photo("b3", "sb");
  exec(
      "INSERT INTO hashtags (id, label) VALUES ('own', 'implantMoi'), ('shared', 'suivi'), "
      "('unused', 'plusTard'), ('session', 'seance'), ('photo', 'cliche')");
  exec(
      "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('a1', 'own'), ('a2', 'own'), "
      "('a1', 'shared'), ('b1', 'shared'), ('b1', 'session'), ('b2', 'photo');");
  EXPECT_EQ(erase("pa"), 0u);
  auto left = [&] {
    auto r = db().query_value<std::string>(
        "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM hashtags WHERE id IN "
        "('own', 'shared', 'unused', 'session', 'photo') ORDER BY id)");
    return r ? *r : r.error();
  };
  EXPECT_EQ(left(), "photo session shared unused");

  trash("photos", "id = 'b2'", "b2");
  ASSERT_TRUE(purge_trash_root(*m, cache(), "b2"));
  EXPECT_EQ(left(), "session shared unused");
  // With its last link gone before the purge, shared is on no photo of sb, so it stays just as
  // unused does.
  exec("DELETE FROM photo_hashtags WHERE hashtag_id = 'shared'");
  // The photos are trashed under the session's id as root, so that one purge takes them with it.
  trash("photos", "session_id = 'sb'", "sb");
  trash("sessions", "id = 'sb'", "sb");
  ASSERT_TRUE(purge_trash_root(*m, cache(), "sb"));
  EXPECT_EQ(left(), "shared unused");
}

// A user label only the erased patient's photos carried was typed about them and goes, with a
// tombstone that takes it from the other workstations; one another photo carries (live or in the
// trash), one on no photo and a delivered one stay, counting the photos that went no more. A
// purge of a photo or a session alike.
TEST_F(ErasureTest, TheLabelsThatWereThePatientsAloneGoWithIt) {
  patient("pa");
  session("sa", "pa");
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) photo(id, "sa");
  patient("pb");
  session("sb", "pb");
  photo("b1", "sb");
  photo("b2", "sb");
  trash("photos", "id = 'b2'", "b2");
  exec(
      "INSERT INTO custom_labels (id, label_text, is_predefined) VALUES ('own', 'Moi seul', 0), "
      "('shared', 'Suivi', 0), ('trashed', 'Corbeille', 0), ('unused', 'Plus tard', 0), "
      "('delivered', 'Portrait face', 1)");
  // The starting counts are own 2, shared 2, trashed 2 and delivered 1; the erasure of a1 to a5
  // takes one off shared and trashed, and brings delivered to 0 without removing it.
  const std::pair<const char*, std::vector<const char*>> carried[] = {
      {"own", {"a1", "a2"}},
      {"shared", {"a3", "b1"}},
      {"trashed", {"a4", "b2"}},
      {"delivered", {"a5"}},
  };
  for (const auto& [label, photos] : carried)
    for (const char* p : photos) {
      exec("UPDATE photos SET label_id = ?1 WHERE id = ?2", {label, p});
      exec("UPDATE custom_labels SET usage_count = usage_count + 1 WHERE id = ?1", {label});
    }
  auto read = [&](const std::string& sql) {
    auto r = db().query_value<std::string>(sql);
    // The error text is returned in place of the list, so a failed query shows its cause in the
    // comparison.
    return r ? *r : r.error();
  };
  auto left = [&] {
    return read(
        "SELECT COALESCE(group_concat(id || '=' || usage_count, ' '), '') FROM (SELECT id, "
        "usage_count FROM custom_labels WHERE id IN ('own', 'shared', 'trashed', 'unused', "
        "'delivered') ORDER BY id)");
  };
  auto tombstones = [&] {
    return read(
        "SELECT COALESCE(group_concat(record_id, ' '), '') FROM (SELECT record_id FROM "
        "sync_tombstones WHERE table_name = 'custom_labels' ORDER BY record_id)");
  };

  EXPECT_EQ(erase("pa"), 0u);
  EXPECT_EQ(left(), "delivered=0 shared=1 trashed=1 unused=0");
  EXPECT_EQ(tombstones(), "own");

  ASSERT_TRUE(purge_trash_root(*m, cache(), "b2"));
  EXPECT_EQ(left(), "delivered=0 shared=1 unused=0");
  trash("photos", "session_id = 'sb'", "sb");
  trash("sessions", "id = 'sb'", "sb");
  ASSERT_TRUE(purge_trash_root(*m, cache(), "sb"));
  EXPECT_EQ(left(), "delivered=0 unused=0");
  // Only the labels removed leave a tombstone: delivered and unused have none.
  EXPECT_EQ(tombstones(), "own shared trashed");
}

// The patient is already in the trash, with h1 queued beforehand: the erasure must work from
// trashed rows too.
TEST_F(ErasureTest, TrashedPatientQueuedHashAndUnknownId) {
  exec(
      "INSERT INTO pending_media_erasures (hash, requested_at) VALUES ('h1', '2020-01-01 "
      "00:00:00')");
  patient("pc");
  session("sc", "pc");
  photo("c1", "sc", "media/c1.cr2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "h1");
  photo("c2", "sc", "media/c2.cr2");  // no hash yet
  trash("photos", "session_id = 'sc'", "pc");
  trash("sessions", "id = 'sc'", "pc");
  trash("patients", "id = 'pc'", "pc");

  // h1 counts although it was queued already; c2 has no hash and adds nothing.
  EXPECT_EQ(erase("pc"), 1u);
  // The request keeps its first date, so queueing the hash again did not replace the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_media_erasures WHERE requested_at = "
                  "'2020-01-01 00:00:00'"),
            1);
  EXPECT_EQ(trash_list(*m, cache())->size(), 0u);
  EXPECT_EQ(erase("nobody"), 0u);
}

TEST_F(ErasureTest, HostileIdsAndPathsStayInside) {
  // media/"" is the media folder and media/".." the root: neither may be removed.
  for (const std::string pid : {"", ".."}) {
    patient(pid);
    session("s" + pid, pid);
    // Paths that climb out of the root or are absolute, all aimed at the sentinel.
    photo("ph" + pid, "s" + pid, "../outside/sentinel.cr2", sentinel.string(),
          "media/../../outside/sentinel.cr2", sentinel.string());
    // With an empty id this is media/keep.txt, with \"..\" it is keep.txt in the root: the files
    // lost if the id were joined to media and removed.
    file("media/" + pid + "/keep.txt");
    erase(pid);
  }
  EXPECT_EQ(read_file(sentinel), "precious");
  EXPECT_TRUE(fs::exists(root / "media/keep.txt"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "catalog.db"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 0);
}

// Joined to media, the id \"patients\" names the folder that holds everybody's files. The
// upper-case spelling names that same folder on a file system that ignores case.
TEST_F(ErasureTest, AnIdNamingThePatientsFolderKeepsEveryOtherPatient) {
  patient("other");
  file("media/patients/other/profil/avatar.jpg");
  for (const std::string pid : {"patients", "PATIENTS"}) {
    patient(pid);
    file("media/patients/" + pid + "/profil/avatar.jpg");
    erase(pid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = '" + pid + "'"), 0);
    // The patient's own folder, one level further down, still has to go.
    EXPECT_FALSE(fs::exists(root / "media/patients" / pid));
  }
  EXPECT_TRUE(fs::exists(root / "media/patients/other/profil/avatar.jpg"));
}

}  // namespace
}  // namespace zv::catalog::testing
