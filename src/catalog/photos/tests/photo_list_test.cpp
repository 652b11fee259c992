/*
 * Lists photos through photo_list_by_session and photo_get_by_ids and checks the order of the
 * result, the repair of missing dimensions and EXIF, and what happens while a slow decoder is at
 * work. The cases seed rows with photo(), call list() or only(), and compare the returned JSON,
 * often with the row itself, since a listing also writes to the catalogue. The last case runs the
 * listing on a second thread while the first one writes a rating.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "photo_record_fixture.h"
#include "zelvio/catalog/photos/photo_record_ops.h"

namespace zv::catalog::testing {
namespace {

class PhotoListTest : public PhotoTest {
 protected:
  void SetUp() override {
    PhotoTest::SetUp();
    patient("p1");
    session("s1", "p1");
    session("s2", "p1");
  }
  // A failed listing is recorded without stopping the test and reads as an empty array, so a loop
  // over the result still works.
  json list(const std::string& sid = "s1") {
    auto r = photo_list_by_session(app(), state, sid);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::array();
  }
  static std::vector<std::string> ids(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // Runs a whole new listing each time, so a call can itself set off a repair of the photos in s1.
  json only(const std::string& id) {
    for (const auto& r : list())
      if (r["id"] == id) return r;
    ADD_FAILURE() << id << " not listed";
    return json();
  }
};

TEST_F(PhotoListTest, CaptureTimeThenImportTimeThenNameThenId) {
  // The capture time is an sql::Value so that nullptr can store NULL, as for x3.
  auto add = [&](const char* id, const char* sid, sql::Value captured, const char* created,
                 const char* name) {
    photo(id, sid,
          {{"captured_at_exif", captured}, {"created_at", created}, {"original_filename", name}});
  };
  add("x1", "s1", "2024-01-01 10:00:00", "2024-02-01 00:00:00", "b");
  add("x2", "s1", "2024-01-01 10:00:00", "2024-01-15 00:00:00", "z");
  add("x3", "s1", nullptr, "2023-12-31 00:00:00", "c");
  add("x4", "s1", "2024-01-01 10:00:00", "2024-02-01 00:00:00", "a");
  add("y2", "s1", "2024-06-01 10:00:00", "2024-06-01 10:00:00", "n");
  add("y1", "s1", "2024-06-01 10:00:00", "2024-06-01 10:00:00", "n");
  add("other", "s2", "2020-01-01 00:00:00", "2020-01-01 00:00:00", "o");
  add("gone", "s1", "2000-01-01 00:00:00", "2000-01-01 00:00:00", "t");
  // The row stays in the table as trash: hidden from the session's list, yet still found by id
  // below.
  exec("UPDATE photos SET deleted_at = datetime('now'), deleted_root = id WHERE id = 'gone'");

  // x3, with no capture time and the earliest import, leads. x2, x4 and x1 share a capture time:
  // x2 was imported on 15 January, the others on 1 February, where name "a" beats "b". y1 and y2
  // tie on everything but the id, and y2 was inserted first. "other" and "gone" have older capture
  // times and would show up near the front if they leaked in.
  const std::vector<std::string> order = {"x3", "x2", "x4", "x1", "y1", "y2"};
  EXPECT_EQ(ids(list()), order);
  EXPECT_EQ(list("empty"), json::array());

  // By ids: the trash too, in capture order whatever the order asked, unknown ids ignored.
  auto r = photo_get_by_ids(app(), state, {"y2", "gone", "nope", "x3", "x3"});
  ASSERT_TRUE(r) << r.error();
  // x3 was asked for twice and comes back once.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"gone", "x3", "y2"}));

  // With the catalogue closed, an empty id list still succeeds, so it is answered without needing
  // a catalogue; one id is enough to get the error.
  close_catalog();
  auto empty = photo_get_by_ids(app(), state, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::array());
  EXPECT_EQ(photo_get_by_ids(app(), state, {"x1"}).error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_list_by_session(app(), state, "s1").error(), "Catalogue non ouvert");
}

TEST_F(PhotoListTest, MissingDimensionsAndExifAreReadFromTheOriginal) {
  const std::string raw = file("media/a.jpg", jpeg_bytes(64, 48, 400));
  photo("a", "s1", {{"raw_path", raw}, {"exif_json", "{\"orientation\":1,\"iso\":null}"}});
  // The stored 1 x 1 contradicts the 8 x 8 file on purpose: if the listing read the file again,
  // the width would become 8.
  photo("done", "s1",
        {{"raw_path", file("media/d.jpg", jpeg_bytes(8, 8))},
         {"original_width", 1},
         {"original_height", 1},
         {"exif_json", "{\"iso\":200}"},
         {"sync_status", "synced"}});
  // With no path there is nothing to read: the width stays null and the listing still succeeds.
  photo("nopath", "s1", {{"raw_path", ""}});
  const json a = only("a");
  EXPECT_EQ(a["originalWidth"], 64);
  EXPECT_EQ(a["originalHeight"], 48);
  ASSERT_TRUE(a["exifJson"].is_string());
  // exifJson is a string holding JSON, not a nested object, so it needs a parse of its own.
  const auto exif = json::parse(a["exifJson"].get<std::string>());
  EXPECT_EQ(exif["iso"], 400);
  EXPECT_EQ(value<int>("SELECT original_width FROM photos WHERE id = 'a'"), 64);
  EXPECT_EQ(value("SELECT exif_json FROM photos WHERE id = 'a'"), a["exifJson"]);
  // Only the repaired columns change: nothing is marked for synchronisation.
  EXPECT_EQ(value("SELECT sync_status FROM photos WHERE id = 'done'"), "synced");
  EXPECT_EQ(only("done")["originalWidth"], 1);
  EXPECT_TRUE(only("nopath")["originalWidth"].is_null());
}

TEST_F(PhotoListTest, AFailedRepairWaitsForTheFileToChange) {
  const std::string good = jpeg_bytes(32, 16, 100);
  // Filler of exactly the length of the good JPEG, so that swapping the content later leaves the
  // size unchanged.
  const std::string raw = file("media/late.jpg", std::string(good.size(), 'x'));
  photo("late", "s1", {{"raw_path", raw}});
  EXPECT_TRUE(only("late")["originalWidth"].is_null());

  // The same size and time: taken for the same file, not read again.
  const fs::path p = root / raw;
  // Taken before the rewrite, which would otherwise change the time and make the file look new.
  const auto when = fs::last_write_time(p);
  write_file(p, good);
  fs::last_write_time(p, when);
  EXPECT_TRUE(only("late")["originalWidth"].is_null());
  EXPECT_TRUE(only("late")["exifJson"].is_null());

  // Now the time differs while the size does not, and that alone is enough for another try.
  fs::last_write_time(p, when + std::chrono::seconds(5));
  const json repaired = only("late");
  EXPECT_EQ(repaired["originalWidth"], 32);
  EXPECT_EQ(json::parse(repaired["exifJson"].get<std::string>())["iso"], 100);
}

TEST_F(PhotoListTest, TheCatalogueStaysUsableWhileTheRawDecoderRuns) {
  // A stand-in decoder that takes its time to give the dimensions and has no EXIF answer.
  const fs::path decoder = dir / "slow-decoder";
  write_file(decoder,
             "#!/bin/sh\ncase \"$1\" in dimensions) sleep 2; "
             "echo '{\"width\": 6000, \"height\": 4000}';; *) echo none >&2; exit 3;; esac\n");
  ::chmod(decoder.c_str(), 0755);
  // Set before the listing thread starts and removed after it has been joined, because the
  // environment belongs to the whole process.
  setenv("ZELVIO_RAW_DECODER_EXE", decoder.c_str(), 1);
  photo("r", "s1", {{"raw_path", file("media/r.cr2", "raw bytes")}});
  photo("other", "s2");

  // Read here while the lister still runs, hence atomic; `listed` is plain because it is read only
  // after the join.
  std::atomic<bool> done{false};
  json listed;
  std::thread lister([&] {
    auto r = photo_list_by_session(app(), state, "s1");
    if (r) listed = *r;
    done = true;
  });
  // Half a second lets the lister get into the decoder's two-second sleep. A rating that had to
  // wait for the decoder would then take about 1.5 s, well over the 500 ms allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(photo_set_rating(state, "other", 4));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(done.load()) << "the decoder returned too early for the test to mean anything";
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  // The checks before this are EXPECTs: a fatal one would leave the test with the thread unjoined,
  // and destroying it would end the process.
  lister.join();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["originalWidth"], 6000);
  EXPECT_EQ(value<int>("SELECT original_height FROM photos WHERE id = 'r'"), 4000);
  unsetenv("ZELVIO_RAW_DECODER_EXE");
}

}  // namespace
}  // namespace zv::catalog::testing
