/*
 * Converts between the path texts stored in rows and real files, lays out session folders, and
 * finds an original by its content hash. The first three cases work on texts alone and need no
 * catalogue, which lets them mix Windows and POSIX forms. Those based on PhotoPathsTest use the
 * fixture's open catalogue through manager(), and create real folders, files and rows to look at.
 */
#include "zelvio/catalog/photos/photo_paths.h"

#include "photo_record_fixture.h"

namespace zv::catalog::testing {
namespace {

TEST(ResolveCatalogPath, EmptyAbsoluteAndRelativeTexts) {
  // An empty text means no file, and must not turn into the root folder itself.
  EXPECT_EQ(resolve_catalog_path("/cat", ""), fs::path());
  // A drive letter, a leading backslash or slash, or a colon in second place marks a text as
  // absolute whatever the platform. Joined to the root instead, "C:\x\a.jpg" would become a
  // strange name under /cat.
  for (const char* kept : {"C:\\x\\a.jpg", "\\share\\a.jpg", "/a/b.jpg", "x:y"})
    EXPECT_EQ(resolve_catalog_path("/cat", kept), fs::path(kept)) << kept;
  EXPECT_EQ(resolve_catalog_path("/cat", "media/patients/p1/sessions/s1/proxy/a.jpg"),
            fs::path("/cat/media/patients/p1/sessions/s1/proxy/a.jpg"));
}

TEST(CatalogRelativePath, ComparesComponentByComponent) {
  // In `want`, nullopt means not under the root, while an empty text means the root itself.
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  };
  // The case of the drive letter is ignored, that of folder names is not: "c:\Cat" matches,
  // "C:\cat" does not. "Catalogue2" starts with "Cat" as text but is another component. "." and
  // doubled separators are dropped, a missing leading slash makes the path differ, and ".." after
  // the root is refused.
  const Case cases[] = {
      {"C:\\Cat", "C:\\Cat\\media\\patients\\p1\\a.jpg", "media/patients/p1/a.jpg"},
      {"C:\\Cat", "c:\\Cat\\media\\a.jpg", "media/a.jpg"},
      {"C:\\Cat", "C:\\cat\\media\\a.jpg", std::nullopt},
      {"C:\\Cat", "C:\\Catalogue2\\a.jpg", std::nullopt},
      {"C:\\Cat", "C:\\Cat", ""},
      {"C:\\Cat", "C:\\Cat\\\\media\\a.jpg", "media/a.jpg"},
      {"/home/u/Cat/", "/home/u/Cat/./media//a.jpg", "media/a.jpg"},
      {"/home/u/Cat", "home/u/Cat/a.jpg", std::nullopt},
      {"/home/u/Cat", "/home/u/Cat/../x.jpg", std::nullopt},
      {"/home/u/Cat", "/home/u/Catalogue/x.jpg", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog_relative_path(c.root, c.path), c.want) << c.root << " | " << c.path;
}

// What a row stores for a file, and back: under the root relative, anything else as it is.
TEST(StoredText, IsRelativeUnderTheRootAndReadsBack) {
  const fs::path root = "/data/Cat";
  // A path with ".." is kept whole, as it may lead out of the root: /data/Cat/../Autre/a.jpg is
  // really in /data/Autre.
  struct Case {
    const char* file;
    const char* stored;
  } cases[] = {
      {"/data/Cat/media/patients/p1/sessions/s1/proxy/a.jpg",
       "media/patients/p1/sessions/s1/proxy/a.jpg"},
      {"/data/Cat/./media//a.jpg", "media/a.jpg"},
      {"/elsewhere/a.jpg", "/elsewhere/a.jpg"},
      {"/data/Cat/../Autre/a.jpg", "/data/Cat/../Autre/a.jpg"},
      {"D:\\elsewhere\\a.jpg", "D:\\elsewhere\\a.jpg"},
      {"media/a.jpg", "media/a.jpg"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_text(root, c.file), c.stored) << c.file;
    // An absolute file is read back as itself.
    if (*c.file == '/') {
      // Both sides are normalised because storing drops "." and doubled slashes:
      // /data/Cat/./media//a.jpg is stored as media/a.jpg and comes back as /data/Cat/media/a.jpg.
      EXPECT_EQ(resolve_catalog_path(root, stored_text(root, c.file)).lexically_normal(),
                fs::path(c.file).lexically_normal())
          << c.file;
    }
  }
}

class PhotoPathsTest : public PhotoTest {
 protected:
  // The guard ends with this expression, so the reference is used without the lock. It needs an
  // open catalogue and must be fetched anew once another one is installed.
  CatalogManager& manager() { return **state.inner.lock_ignoring_poison(); }
};

TEST_F(PhotoPathsTest, SessionFoldersLieUnderTheMediaFolder) {
  EXPECT_EQ(session_dir(manager(), "p1", "s1"), root / "media/patients/p1/sessions/s1");
  EXPECT_EQ(session_raw_dir(manager(), "p1", "s1"), root / "media/patients/p1/sessions/s1/raw");
  EXPECT_EQ(session_thumbs_dir(manager(), "p1", "s1"),
            root / "media/patients/p1/sessions/s1/thumbs");

  ASSERT_TRUE(ensure_session_dirs(manager(), "p1", "s1"));
  for (const char* sub : {"raw", "proxy", "thumbs"})
    EXPECT_TRUE(fs::is_directory(session_dir(manager(), "p1", "s1") / sub)) << sub;
  // Folders that already exist count as success, so the call can be repeated.
  EXPECT_TRUE(ensure_session_dirs(manager(), "p1", "s1"));
}

TEST_F(PhotoPathsTest, EnsureStopsAtTheFirstFolderItCannotMake) {
  const fs::path dir2 = session_dir(manager(), "p1", "s2");
  // A plain file takes the name of the second folder. The folders are made in the order raw,
  // proxy, thumbs, so raw exists afterwards and thumbs was never tried.
  write_file(dir2 / "proxy", "a file in the way");
  auto r = ensure_session_dirs(manager(), "p1", "s2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_directory(dir2 / "raw"));
  EXPECT_FALSE(fs::exists(dir2 / "thumbs"));
}

TEST_F(PhotoPathsTest, EnsureRefusesIdsThatAreNotOneComponent) {
  // An id becomes a folder name, so it has to be exactly one component: not empty, not "..", and
  // without a slash, backslash or colon.
  for (const auto& [p, s] : std::vector<std::pair<std::string, std::string>>{
           {"..", "s"}, {"p", "../../x"}, {"", "s"}, {"p/q", "s"}, {"p", "a\\b"}, {"p", "c:"}}) {
    auto r = ensure_session_dirs(manager(), p, s);
    ASSERT_FALSE(r) << p << "/" << s;
    EXPECT_EQ(r.error(), "Identifiant de dossier invalide : " + p + "/" + s);
  }
  // Not even the parent folder was made, so the ids are checked before the first folder is
  // created.
  EXPECT_FALSE(fs::exists(root / "media" / "patients"));
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(PhotoPathsTest, RawPathByContentHashTakesTheFirstExistingFile) {
  patient("p1");
  session("s1", "p1");
  const std::string present = file("media/b.cr2");
  // "a" has the right hash but its file is missing, so the search must go on to "b" instead of
  // giving up at the first row.
  photo("a", "s1", {{"raw_path", "media/missing.cr2"}, {"raw_content_hash", "h1"}});
  photo("b", "s1", {{"raw_path", present}, {"raw_content_hash", "h1"}});
  photo("c", "s1", {{"raw_path", "media/gone.cr2"}, {"raw_content_hash", "h2"}});
  photo("t", "s1",
        {{"raw_path", file("media/t.cr2")},
         {"raw_content_hash", "h3"},
         {"deleted_at", "2024-01-01 00:00:00"}});
  auto found = find_raw_path_by_content_hash(state, "h1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::optional<fs::path>(root / present));
  // Finding no file is a success with an empty optional, kept apart from a failure.
  auto none = find_raw_path_by_content_hash(state, "h2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A photo in the trash still has its original on disk, and that file can be used.
  auto trashed = find_raw_path_by_content_hash(state, "h3");
  ASSERT_TRUE(trashed);
  EXPECT_EQ(*trashed, std::optional<fs::path>(root / "media/t.cr2"));
  // The last argument leaves a photo out of the search. Without "b", only the missing file of "a"
  // remains for h1.
  auto others = find_raw_path_by_content_hash(state, "h1", "b");
  ASSERT_TRUE(others);
  EXPECT_FALSE(*others);

  close_catalog();
  auto closed = find_raw_path_by_content_hash(state, "h1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Aucun catalogue ouvert.");
}

// The lookup is made once a photo by the media step, the case imports and the pickups: read
// off an index in any catalogue, one made before the index included.
TEST_F(PhotoPathsTest, LookupByContentHashIsReadOffAnIndexOfAnyCatalogue) {
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step. manager() is called on each
  // run because the catalogue is replaced further down.
  const auto plan = [&] {
    auto rows = manager().conn.query_all(std::string("EXPLAIN QUERY PLAN ") + kPhotosByContentHash,
                                         {std::string("h"), std::string("x")},
                                         [](const sql::Row& r) { return r.get<std::string>(3); });
    EXPECT_TRUE(rows) << rows.error();
    std::string text;
    for (const auto& d : rows.value_or(std::vector<std::string>{})) text += d + "\n";
    return text;
  };
  // Left open after the first "=?", so the match does not depend on what the plan says next.
  const std::string indexed = "SEARCH photos USING INDEX idx_photos_raw_hash (raw_content_hash=?";
  EXPECT_NE(plan().find(indexed), std::string::npos) << plan();

  // Imitates a catalogue made before the index existed; the count below makes sure it is really
  // gone, or the rest would prove nothing.
  exec("DROP INDEX idx_photos_raw_hash");
  ASSERT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1",
                                {std::string("idx_photos_raw_hash")}),
            0);
  // Copied while the manager is still there, since closing the catalogue takes it away.
  const CatalogConfig config = manager().config;
  close_catalog();
  // Opening is what has to put the index back; the test creates none itself.
  auto reopened = CatalogManager::open(config);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(install_catalog(state, *reopened));
  EXPECT_NE(plan().find(indexed), std::string::npos) << plan();
}

}  // namespace
}  // namespace zv::catalog::testing
