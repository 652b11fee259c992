/*
 * Exercises the trash through its whole life: listing, restoring, purging one root, purging what
 * has expired and emptying everything. A deletion marks rows with a time and the id of the root it
 * started from, and each test builds such marks with the fixture, runs one operation, then checks
 * both the rows and the files. Much of the weight lies on what must survive: files still used by
 * another photo, a live patient's folder, and whatever lies outside the catalogue. The path
 * helpers that keep stored paths inside the root are tested last, without a database.
 */
#include "zelvio/catalog/store/trash.h"

#include "trash_fixture.h"
#include "zelvio/catalog/store/catalog_paths.h"

namespace zv::catalog::testing {
namespace {

class TrashTest : public CatalogTest {
 protected:
  // Names a folder beside the catalogue root without creating it; a test that wants a cached
  // thumbnail writes it there.
  std::optional<fs::path> cache() { return dir / "cache" / "thumbnails"; }
  // A failed listing is recorded and gives a null value, whose size is 0, so size checks fail too.
  json list() {
    auto r = trash_list(*m, cache());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(TrashTest, ListsOneEntryPerRootNewestFirst) {
  patient("p1", "Martin", "Anne");
  session("s1", "p1");
  session("s2", "p1", "Bilan");
  // Three photos go to s1 and two to s2, so the patient's entry must count five photos over two
  // sessions.
  for (int i = 0; i < 5; ++i) photo("p1-ph" + std::to_string(i), i < 3 ? "s1" : "s2");
  // All three tables get the root p1, which is what folds eight rows into one entry.
  trash("photos", "session_id IN ('s1', 's2')", "p1", 2);
  trash("sessions", "patient_id = 'p1'", "p1", 2);
  trash("patients", "id = 'p1'", "p1", 2);

  patient("p2", "Durand", "Luc");
  session("s3", "p2");
  photo("alone", "s3", std::nullopt, std::nullopt, "media/t/alone.jpg");
  photo("cached", "s3", std::nullopt, std::nullopt, "media/t/c.jpg", "c.jpg", "IMG_1.CR2");
  photo("hostile", "s3", std::nullopt, std::nullopt, "../outside/sentinel.cr2");
  photo("with-session", "s3");
  write_file(*cache() / "c.jpg", "thumb");
  // Photos deleted on their own first stay entries of their own when the session goes.
  for (const char* id : {"alone", "cached", "hostile"})
    trash("photos", std::string("id = '") + id + "'", id, 1);
  // The three photos above already have roots of their own and are left alone, so this marks just
  // "with-session"; hence the session's photoCount of 1 below.
  trash("photos", "session_id = 's3'", "s3", 1);
  trash("sessions", "id = 's3'", "s3", 1);
  // Fixed times: the order must not depend on a second ticking over between statements.
  for (const char* table : {"patients", "sessions", "photos"}) {
    exec(std::string("UPDATE ") + table +
         " SET deleted_at = '2024-05-02 10:00:00' WHERE "
         "deleted_at IS NOT NULL");
  }
  // One root is made a day older, to show that time ranks before kind.
  exec("UPDATE patients SET deleted_at = '2024-05-01 10:00:00' WHERE id = 'p1'");

  const json entries = list();
  // Five roots: the session s3, its three photos deleted alone, and the patient p1. The size is
  // asserted because the entries are read by index.
  ASSERT_EQ(entries.size(), 5u);
  // Same second: patients, sessions, photos; the older patient root comes last.
  EXPECT_EQ(entries[0]["kind"], "session");
  EXPECT_EQ(entries[0]["label"], "Séance");
  EXPECT_EQ(entries[0]["patientLabel"], "Durand Luc");
  EXPECT_EQ(entries[0]["photoCount"], 1);
  EXPECT_EQ(entries[1]["id"], "alone");
  EXPECT_EQ(entries[1]["label"], "Photo");
  EXPECT_EQ(entries[1]["sessionLabel"], "Séance");
  // No file was written at this path: thumb_path is answered without looking on disk, unlike the
  // cached thumbnail.
  EXPECT_EQ(entries[1]["thumbPath"], (root / "media/t/alone.jpg").string());
  EXPECT_EQ(entries[2]["label"], "IMG_1.CR2");
  EXPECT_EQ(entries[2]["thumbPath"], (*cache() / "c.jpg").string());
  EXPECT_EQ(entries[3]["id"], "hostile");
  // The entry is still listed, so that it can be purged, but its path leads out of the root and is
  // not passed on.
  EXPECT_TRUE(entries[3]["thumbPath"].is_null());
  EXPECT_EQ(entries[4]["kind"], "patient");
  EXPECT_EQ(entries[4]["label"], "Martin Anne");
  EXPECT_EQ(entries[4]["sessionCount"], 2);
  EXPECT_EQ(entries[4]["photoCount"], 5);

  // A cached thumbnail gone from disk falls back to thumb_path.
  fs::remove(*cache() / "c.jpg");
  EXPECT_EQ(list()[2]["thumbPath"], (root / "media/t/c.jpg").string());
}

TEST_F(TrashTest, RestoreThenPurgeSession) {
  patient("p1");
  session("s1", "p1");
  const std::string sdir = "media/patients/p1/sessions/s1/";
  for (const char* sub : {"raw", "proxy", "thumbs"}) fs::create_directories(root / sdir / sub);
  // This lies in the patient's folder but outside the session's, so the purge of the session must
  // spare it.
  file("media/patients/p1/profil/profile.jpg");
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    photo("ph" + n, "s1", sdir + "raw/" + n + ".cr2", sdir + "proxy/" + n + ".jpg",
          sdir + "thumbs/" + n + ".jpg");
    file(sdir + "raw/" + n + ".cr2");
    file(sdir + "proxy/" + n + ".jpg");
    file(sdir + "thumbs/" + n + ".jpg");
  }
  // ph0 gets its own root, so the two calls that follow mark ph1, ph2 and the session under s1.
  trash("photos", "id = 'ph0'", "ph0");
  trash("photos", "session_id = 's1'", "s1");
  trash("sessions", "id = 's1'", "s1");

  ASSERT_TRUE(trash_restore(*m, "s1"));
  // Restoring follows the root id, so ph1 and ph2 return while ph0 stays in the trash, although
  // its session is live again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE deleted_root = 'ph0'"), 1);
  // Restoring an unknown root succeeds and does nothing; purging one is an error, as the end of
  // this test shows.
  EXPECT_TRUE(trash_restore(*m, "nothing"));

  // A photo trashed alone, then its session: restoring the photo brings the session's gesture
  // back, so that it is shown somewhere.
  trash("photos", "session_id = 's1'", "s1");
  trash("sessions", "id = 's1'", "s1");
  // All three photos come back: ph0 by its own root, the others with the session it needs.
  ASSERT_TRUE(trash_restore(*m, "ph0"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"), 1);
  trash("photos", "id = 'ph0'", "ph0");

  trash("photos", "session_id = 's1'", "s1");
  trash("sessions", "id = 's1'", "s1");
  ASSERT_TRUE(purge_trash_root(*m, cache(), "s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);  // ph0 too: it lay in the session
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  // Four tombstones: three photos and one session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE table_name IN ('photos', "
                  "'sessions')"),
            4);
  // The session's folder goes as a whole, with its emptied raw, proxy and thumbs folders.
  EXPECT_FALSE(fs::exists(root / sdir));
  EXPECT_TRUE(fs::exists(root / "media/patients/p1/profil/profile.jpg"));
  // The first purge removed the root, so a second finds nothing and says so.
  EXPECT_EQ(purge_trash_root(*m, cache(), "s1").error(), "Geste introuvable dans la corbeille");
}

TEST_F(TrashTest, PhotoPurgeKeepsSharedRawAndSkipsMissingFiles) {
  patient("p1");
  session("s1", "p1");
  const fs::path raw = file("media/raw/shared.cr2");
  // The proxy is never written: a file already gone must not make the purge fail.
  photo("a", "s1", "media/raw/shared.cr2", "media/proxy/gone.jpg");
  photo("b", "s1", "media/raw/shared.cr2");
  // With foreign keys on, both b's link to a and the tag row below refer to the photo being
  // purged, so the purge has to deal with them for a's row to go.
  exec("UPDATE photos SET duplicate_of = 'a' WHERE id = 'b'");
  exec("INSERT INTO tags (id, category, code, label_fr) VALUES ('t1', 'c', 'zz-test', 'tag')");
  exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('pt1', 'a', 't1')");
  trash("photos", "id = 'a'", "a");
  trash("photos", "id = 'b'", "b");

  ASSERT_TRUE(purge_trash_root(*m, cache(), "a"));
  // b still names this file, and that counts even though b is in the trash itself. The file goes
  // with the last row that uses it.
  EXPECT_TRUE(fs::exists(raw));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE duplicate_of IS NOT NULL"), 0);
  ASSERT_TRUE(purge_trash_root(*m, cache(), "b"));
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);

  // A file that cannot be removed (here a folder stands in its place) is left behind; the row
  // still goes, so no trashed row is left without the original already removed.
  const fs::path own = file("media/raw/own.cr2");
  // The file inside makes the folder non-empty, so a plain remove of "stuck" fails.
  file("media/proxy/stuck/inside.jpg");
  photo("c", "s1", "media/raw/own.cr2", "media/proxy/stuck");
  trash("photos", "id = 'c'", "c");
  ASSERT_TRUE(purge_trash_root(*m, cache(), "c"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(root / "media/proxy/stuck/inside.jpg"));
}

// Rows whose paths or ids point outside the catalogue: the rows go, nothing outside does.
TEST_F(TrashTest, HostileRowsReachNothingOutside) {
  const std::string abs = sentinel.string();
  // Climbing out directly, an absolute path, climbing out after a valid start, then backslash and
  // drive forms, which on Linux are ordinary characters unless the code treats them as separators.
  const std::string cases[] = {"../outside/sentinel.cr2", abs, "media/../../outside/sentinel.cr2",
                               "..\\outside\\sentinel.cr2", "C:\\outside\\sentinel.cr2"};
  patient("p1");
  session("s1", "p1");
  int i = 0;
  for (const auto& path : cases) {
    const std::string id = "h" + std::to_string(i++);
    // The same path goes into the raw, proxy and thumbnail columns, and the cached thumbnail names
    // the sentinel outright, so every path a purge may delete is tried.
    photo(id, "s1", path, path, path, abs);
    trash("photos", "id = '" + id + "'", id);
    ASSERT_TRUE(purge_trash_root(*m, cache(), id)) << path;
  }
  // Ids that are not one folder name: a session ".." of patient "" and a session "/".
  patient("");
  // A folder name built from this id would climb to the parent folder, and "/" would act as a
  // separator or an absolute path.
  session("..", "");
  session("/", "p1");
  fs::create_directories(root / "raw");  // what media/../raw would name
  for (const char* sid : {"..", "/"}) {
    trash("sessions", std::string("id = '") + sid + "'", sid);
    ASSERT_TRUE(purge_trash_root(*m, cache(), sid)) << sid;
  }
  // The empty string is a root id like any other here, so it must not be taken for "no root".
  trash("patients", "id = ''", "");
  ASSERT_TRUE(purge_trash_root(*m, cache(), ""));

  EXPECT_EQ(read_file(sentinel), "precious");
  EXPECT_TRUE(fs::exists(root / "raw"));
  EXPECT_TRUE(fs::exists(root / "media"));
  EXPECT_TRUE(fs::exists(root / "catalog.db"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
  // The patient left is p1, which was never trashed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
}

TEST_F(TrashTest, AutomaticPurgeAndEmpty) {
  patient("p1");
  session("s1", "p1");
  for (const char* id : {"old", "young", "fresh"}) photo(id, "s1");
  // Ages on both sides of the limit: photos of 31 days go and those of 29 stay; tombstones of 46
  // days go and those of 44 stay.
  trash("photos", "id = 'old'", "old", 31);
  trash("photos", "id = 'young'", "young", 29);
  exec(
      "INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES "
      "('photos', 'x46', datetime('now', '-46 days')), "
      "('photos', 'x44', datetime('now', '-44 days'))");

  purge_expired_trash(*m, cache());
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id = 'old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id = 'young'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE record_id = 'x46'"), 0);
  // Purging "old" writes a tombstone of its own, dated by the purge, so it outlives the cleanup of
  // aged ones in the same call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE record_id IN ('x44', 'old')"), 2);

  // A patient root and a photo root of the same patient: the photo goes with the patient and
  // its own purge then finds nothing.
  trash("photos", "id = 'fresh'", "fresh");
  // "young" and "fresh" are already in the trash, so no photo takes the root p1. They must go
  // because their patient does.
  trash("photos", "session_id = 's1'", "p1");
  trash("sessions", "id = 's1'", "p1");
  trash("patients", "id = 'p1'", "p1");
  auto n = trash_empty(*m, cache());
  ASSERT_TRUE(n) << n.error();
  // Three roots were waiting (p1, fresh, young), but the patient's purge takes both photos, so it
  // alone is counted.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_EQ(*trash_empty(*m, cache()), 0u);
}

TEST(CatalogPaths, ResolveAndComponents) {
  const fs::path root = "/cat";
  // A backslash counts as a separator, an absolute path is accepted when it lies under the root,
  // and ".." is allowed as long as the result stays inside.
  const std::pair<const char*, const char*> ok[] = {
      {"media/a.cr2", "/cat/media/a.cr2"},
      {"media\\b.cr2", "/cat/media/b.cr2"},
      {"/cat/media/c.cr2", "/cat/media/c.cr2"},
      {"media/x/../d.cr2", "/cat/media/d.cr2"},
  };
  for (auto [stored, want] : ok) {
    auto r = resolve_inside_root(root, stored);
    ASSERT_TRUE(r) << stored;
    EXPECT_EQ(r->string(), want);
  }
  // The root itself is refused, whether as "." or "/cat". "/catalog/x" starts with the same
  // letters as the root but is another folder, so comparing text prefixes would be wrong.
  for (const char* bad : {"", "..", ".", "../x", "/etc/passwd", "/cat", "/catalog/x", "C:\\x",
                          "\\\\server\\share\\x", "media/../../x"})
    EXPECT_FALSE(resolve_inside_root(root, bad)) << bad;
  for (const char* bad : {"", ".", "..", "/", "a/b", "a\\b", "c:"})
    EXPECT_FALSE(is_plain_component(bad)) << bad;
  // The length is given because a plain literal would end at the NUL and arrive as the valid name
  // "a".
  EXPECT_FALSE(is_plain_component(std::string("a\0b", 3)));
  // Two dots are harmless inside a longer name; what is refused is ".." alone.
  EXPECT_TRUE(is_plain_component("3f1c0a4e-..-x"));
}

}  // namespace
}  // namespace zv::catalog::testing
