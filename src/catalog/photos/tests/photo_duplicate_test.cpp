#include "photo_record_fixture.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/core/test_seams.h"

namespace zv::catalog::testing {
namespace {

TEST(DuplicateCaptureTime, OneSecondLaterInTheSameForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05 14:07:59", "2024-03-05 14:08:00"},
      {"2024-03-05T23:59:59Z", "2024-03-06T00:00:00Z"},
      {"2024-03-05T10:00:00+02:00", "2024-03-05T10:00:01+02:00"},
      {"2024-03-05 14:07:59.250", "2024-03-05 14:08:00"},
      {"2024-03-05 10:00:00+01:00", "2024-03-05T10:00:01+01:00"},
      {"2024-03-05T10:00:00.5z", "2024-03-05T10:00:01+00:00"},
      {"2024-12-31T23:59:59", "2025-01-01T00:00:00"},
      {"2024-02-28 23:59:59-05:30", "2024-02-29T00:00:00-05:30"},
      {"2024-03-05", "2024-03-05"},
      {"2024-02-30 10:00:00", "2024-02-30 10:00:00"},
      {"hier", "hier"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(duplicate_capture_time(given), want) << given;
}

class PhotoDuplicateTest : public PhotoTest {
 protected:
  void SetUp() override {
    PhotoTest::SetUp();
    patient("p1");
    session("s1", "p1");
  }
};

TEST_F(PhotoDuplicateTest, TheCopyNamesItselfBesideItsSource) {
  struct Case {
    std::string source, want;
  };
  const Case cases[] = {
      {"media/patients/p/sessions/s/proxy/IMG_1.JPG", "media/patients/p/sessions/s/proxy/n.JPG"},
      {"a", "n.jpg"},
      {"media\\x\\y.tif", "media/x/n.tif"},
      {"media/.hidden", "media/n.jpg"},
  };
  for (const auto& c : cases) {
    // Rows written on Windows use '\'; the file itself lies in the '/' folders.
    std::string on_disk = c.source;
    for (char& ch : on_disk)
      if (ch == '\\') ch = '/';
    file(on_disk, "pixels of " + c.source);
    auto r = copy_duplicate_file(root, "n", c.source);
    ASSERT_TRUE(r) << c.source << ": " << r.error();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(read_file(root / "media/patients/p/sessions/s/proxy/n.JPG"),
            "pixels of media/patients/p/sessions/s/proxy/IMG_1.JPG");

  auto missing = copy_duplicate_file(root, "n", "media/none.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Erreur copie fichier (media/none.jpg -> media/n.jpg): No such file or directory (os "
            "error 2)");
}

// The copy a new row will name is on disk, its name in the folder too, when it is answered.
TEST_F(PhotoDuplicateTest, TheCopyIsSyncedBeforeItIsAnswered) {
  file("media/s/proxy/a.jpg", "pixels");
  test_seams::start_recording_syncs();
  auto r = copy_duplicate_file(root, "n", "media/s/proxy/a.jpg");
  const auto synced = test_seams::stop_recording_syncs();
  ASSERT_TRUE(r) << r.error();
  using Step = test_seams::SyncStep;
  const fs::path folder = root / "media/s/proxy";
  EXPECT_EQ(synced, (std::vector<Step>{{Step::Kind::File, folder / "n.jpg"},
                                       {Step::Kind::Folder, folder}}));
}

TEST_F(PhotoDuplicateTest, PathsOutsideTheCatalogueAreRefused) {
  write_file(dir / "outside" / "secret.jpg", "secret");
  for (const std::string& stored :
       std::vector<std::string>{"../outside/secret.jpg", (dir / "outside/secret.jpg").string()}) {
    auto r = copy_duplicate_file(root, "n", stored);
    ASSERT_FALSE(r) << stored;
    EXPECT_NE(r.error().find("Chemin hors du catalogue : " + stored), std::string::npos)
        << r.error();
  }
  EXPECT_FALSE(fs::exists(dir / "outside" / "n.jpg"));
}

TEST_F(PhotoDuplicateTest, CopiesRowFilesHistoryHashtagsAndTags) {
  const std::string proxy = session_file("p1", "s1", "proxy", "a.jpg", jpeg_bytes(16, 16));
  const std::string thumb = session_file("p1", "s1", "thumbs", "a.jpg", "thumb");
  const std::string raw = session_file("p1", "s1", "raw", "a.cr2", "raw");
  photo("a", "s1",
        {{"raw_path", raw},
         {"proxy_path", proxy},
         {"thumb_path", thumb},
         {"raw_content_hash", "h"},
         {"captured_at_exif", "2024-03-05 14:07:59"},
         {"rating", 4},
         {"color_label", "red"},
         {"notes", "note"},
         {"current_sequence", 4},
         {"pick_status", "pick"},
         {"sync_status", "synced"},
         {"original_filename", "IMG.CR2"},
         {"original_width", 6000},
         {"exif_json", "{\"iso\":100}"}});
  for (int s = 0; s < 7; ++s)
    exec(
        "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
        "sequence) VALUES ('a', 'exposure', ?, ?)",
        {std::to_string(s), s});
  exec("INSERT INTO hashtags (id, label, usage_count) VALUES ('h1', 'molaire', 3)");
  exec("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('a', 'h1')");
  const std::string tag = value("SELECT id FROM tags ORDER BY id LIMIT 1");
  exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('t1', 'a', ?)", {tag});

  auto r = photo_duplicate(app(), state, "a");
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(r->size(), 34u);
  EXPECT_FALSE((*r)["hasMetadata"].get<bool>());
  EXPECT_TRUE((*r)["isDuplicate"].get<bool>());
  EXPECT_EQ((*r)["rawPath"], (root / raw).string());
  EXPECT_EQ((*r)["capturedAtExif"], "2024-03-05 14:08:00");
  EXPECT_EQ((*r)["proxyPath"],
            (root / ("media/patients/p1/sessions/s1/proxy/" + id + ".jpg")).string());
  EXPECT_EQ(read_file(root / "media/patients/p1/sessions/s1/thumbs" / (id + ".jpg")), "thumb");

  auto row = [&](const std::string& col) {
    return value<sql::Value>("SELECT " + col + " FROM photos WHERE id = ?", {id});
  };
  EXPECT_EQ(row("duplicate_of"), sql::Value("a"));
  EXPECT_EQ(row("raw_content_hash"), sql::Value("h"));
  EXPECT_EQ(row("pick_status"), sql::Value("pending"));
  EXPECT_EQ(row("sync_status"), sql::Value("pending"));
  EXPECT_EQ(row("rating"), sql::Value(4));
  EXPECT_EQ(row("notes"), sql::Value("note"));
  EXPECT_EQ(row("current_sequence"), sql::Value(4));
  EXPECT_TRUE(row("parent_id").is_null());
  EXPECT_EQ(value("SELECT group_concat(sequence) FROM (SELECT sequence FROM "
                  "photo_adjustments_history WHERE photo_id = ? ORDER BY sequence)",
                  {id}),
            "0,1,2,3,4,5,6");
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM photo_hashtags WHERE photo_id = ?", {id}), 1);
  EXPECT_EQ(value<int>("SELECT usage_count FROM hashtags WHERE id = 'h1'"), 3);
  const std::string tag_link = value("SELECT id FROM photo_tags WHERE photo_id = ?", {id});
  EXPECT_EQ(tag_link.size(), 32u);
  EXPECT_EQ(tag_link.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The copy sorts right after its source.
  auto listed = photo_list_by_session(app(), state, "s1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1]["id"], id);
  EXPECT_EQ(logs.count("[photo_duplicate] a -> " + id +
                       " (RAW partagé, proxy/thumb copiés, historique copié)"),
            1);
}

TEST_F(PhotoDuplicateTest, AMissingThumbnailIsNoFailureButAMissingSourceIs) {
  const std::string proxy = session_file("p1", "s1", "proxy", "b.jpg", "proxy");
  photo("b", "s1", {{"proxy_path", proxy}, {"thumb_path", "media/patients/p1/gone.jpg"}});
  auto r = photo_duplicate(app(), state, "b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["thumbPath"].is_null());

  auto unknown = photo_duplicate(app(), state, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Photo source introuvable: Query returned no rows");

  photo("c", "s1", {{"proxy_path", "media/patients/p1/none.jpg"}});
  const int files_before = int(std::distance(fs::recursive_directory_iterator(root / "media"),
                                             fs::recursive_directory_iterator()));
  auto no_proxy = photo_duplicate(app(), state, "c");
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error().rfind("Erreur copie fichier (media/patients/p1/none.jpg -> ", 0), 0u);
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM photos"), 3);
  EXPECT_EQ(int(std::distance(fs::recursive_directory_iterator(root / "media"),
                              fs::recursive_directory_iterator())),
            files_before);
}

// The copy is answered whenever it is written, and written only when it is answered.
TEST_F(PhotoDuplicateTest, TheCopyIsWrittenWholeAndAnsweredOrNotAtAll) {
  const std::string proxy = session_file("p1", "s1", "proxy", "n.jpg", "proxy");
  photo("n", "s1",
        {{"proxy_path", proxy}, {"rating", sql::Value()}, {"orientation", sql::Value()}});
  auto r = photo_duplicate(app(), state, "n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rating"], 0);
  EXPECT_EQ((*r)["orientation"], 1);
  EXPECT_EQ(value<int>("SELECT rating FROM photos WHERE id = ?", {(*r)["id"].get<std::string>()}),
            0);

  // A failure after the row is written takes the rows and the copied files away.
  const auto files = [&] {
    return std::distance(fs::recursive_directory_iterator(root / "media"),
                         fs::recursive_directory_iterator());
  };
  const auto nothing_left = [&](const std::string& source, const std::string& error) {
    const auto count = [&](const char* table) {
      return value<int>(std::string("SELECT COUNT(*) FROM ") + table);
    };
    const char* tables[] = {"photos", "photo_adjustments_history", "photo_hashtags", "photo_tags"};
    std::vector<int> before;
    for (const char* t : tables) before.push_back(count(t));
    const auto files_before = files();
    auto refused = photo_duplicate(app(), state, source);
    ASSERT_FALSE(refused) << source;
    EXPECT_EQ(refused.error(), error);
    for (std::size_t k = 0; k < std::size(tables); ++k)
      EXPECT_EQ(count(tables[k]), before[k]) << source << " " << tables[k];
    EXPECT_EQ(files(), files_before) << source;
  };
  const std::string tag = value("SELECT id FROM tags ORDER BY id LIMIT 1");
  exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('t1', 'n', ?)", {tag});
  exec(
      "CREATE TEMP TRIGGER refuse_tags BEFORE INSERT ON main.photo_tags BEGIN SELECT "
      "RAISE(ABORT, 'refusé'); END");
  nothing_left("n", "Erreur copie des étiquettes: refusé");
  exec("DROP TRIGGER temp.refuse_tags");

  // The copy is read back before it is kept: a row that cannot be read (a width no record can
  // hold) is no copy either, with all it brought along.
  photo("w", "s1",
        {{"proxy_path", session_file("p1", "s1", "proxy", "w.jpg", "proxy")},
         {"thumb_path", session_file("p1", "s1", "thumbs", "w.jpg", "thumb")},
         {"width", std::int64_t(1) << 32}});
  exec(
      "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
      "sequence) VALUES ('w', 'exposure', '0.5', 0)");
  exec("INSERT INTO hashtags (id, label, usage_count) VALUES ('h1', 'molaire', 1)");
  exec("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('w', 'h1')");
  exec("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('t2', 'w', ?)", {tag});
  nothing_left("w", "Erreur relecture doublon: Integer 4294967296 out of range at index 8");
}

}  // namespace
}  // namespace zv::catalog::testing
