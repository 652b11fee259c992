/*
 * Covers the transfer of media files around the network calls: when a failed file is tried again,
 * what is logged meanwhile, which files are offered or wanted, and how a received file gets its
 * final name. Retry tests advance a clock by hand, so hours pass at once and the waits are exact.
 * Listing tests change the catalogue with SQL and list again after each change, so their steps
 * depend on one another. The log texts are compared as written, in French, and a change of wording
 * has to be made here too.
 */
#include "zelvio/receiver/media_transfer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "catalog_fixture.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/core/test_seams.h"

namespace zv::receiver {
namespace {

using namespace std::chrono_literals;
using testing::CatalogFixture;

// The function returned by fn() points back to this object, so the clock must outlive the log that
// uses it and must not be moved meanwhile.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  MediaFailureLog::Clock fn() {
    return [this] { return now; };
  }
};

TEST(MediaFailureLogTest, BackOffDoublesUpToHalfAnHour) {
  FakeClock clock;
  MediaFailureLog log(clock.fn());
  log::LogCapture logs;
  const std::string h = "0123456789abcdef";
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    log.note_failure(MediaDirection::Envoi, h, "HTTP 500", "");
    long wait = 0;
    // Asks before advancing, so wait is the exact number of seconds until a retry is allowed. The
    // next failure is then noted at that very moment.
    while (!log.retry_due(MediaDirection::Envoi, h)) {
      clock.now += 1s;
      ++wait;
    }
    waits.push_back(wait);
  }
  // The wait doubles from 30 s and stops at 1800, where the next doubling would give 1920.
  EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 240, 480, 960, 1800, 1800}));
  // One warning at the first failure, one reminder an hour on; a short hash in both.
  EXPECT_EQ(logs.count("[Media] envoi 0123456789ab : HTTP 500"), 1);
  // The eighth failure comes after 30 + 60 + 120 + 240 + 480 + 960 + 1800 = 3690 s, or 61 full
  // minutes. The seventh, at 1890 s, is still within the first hour and is not logged.
  EXPECT_EQ(logs.count("toujours en échec depuis 61 min (8 essais)"), 1) << logs.all();
  // The other direction is its own entry; a success resets the count.
  EXPECT_TRUE(log.retry_due(MediaDirection::Reception, h));
  log.note_success(MediaDirection::Envoi, h);
  // The duration runs from the first failure to the success: the 3690 s above and the last wait of
  // 1800 make 5490.
  EXPECT_TRUE(logs.has("[Media] envoi 0123456789ab : réussi après 8 échec(s) en 5490 s"));
  log.note_failure(MediaDirection::Envoi, h, "HTTP 500", "");
  EXPECT_EQ(logs.count("[Media] envoi 0123456789ab : HTTP 500"), 2);
}

// A 404 on reception means that the sender has not delivered the file yet, so no wait is imposed,
// unlike for the HTTP 500 above.
TEST(MediaFailureLogTest, FileNotSentYetIsAskedForAtEveryRun) {
  FakeClock clock;
  MediaFailureLog log(clock.fn());
  log::LogCapture logs;
  const std::string h = "abc";
  for (int minute = 0; minute <= 75; minute += 5) {
    log.note_failure(MediaDirection::Reception, h, "HTTP 404", "photo p, séance s, fichier ?");
    EXPECT_TRUE(log.retry_due(MediaDirection::Reception, h));
    clock.now += 5min;
  }
  EXPECT_EQ(logs.count("[Media] réception abc : HTTP 404 — pas encore envoyé par le poste de "
                       "capture (photo p, séance s, fichier ?)"),
            1);
  // Failures at minutes 0, 5 and 10 make the three tries. The hourly reminder then counts from
  // this message, which puts it at minute 70; the loop ends at 75, before another is due.
  EXPECT_EQ(
      logs.count("toujours HTTP 404 après 10 min (3 essais) — le fichier n'est jamais arrivé"), 1)
      << logs.all();
  EXPECT_EQ(logs.count("toujours en échec depuis 70 min"), 1) << logs.all();
  EXPECT_EQ(logs.lines().size(), 3u);
}

// The state is remembered between calls without an object to hold it, so the test begins and ends
// with no shortage. The second shortage has other figures but is no change, and only the
// suspension and the resumption are logged. 5 << 30 bytes are the 5120 Mo of the message.
TEST(MediaDiskGuardTest, LogsOncePerChange) {
  log::LogCapture logs;
  report_reception_disk_state(std::nullopt);
  report_reception_disk_state(DiskShortage{5ull << 30, 6ull << 30});
  report_reception_disk_state(DiskShortage{1, 2});
  report_reception_disk_state(std::nullopt);
  report_reception_disk_state(std::nullopt);
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(
      logs.has("réception suspendue : disque de ce poste presque plein (5120 Mo libres, 6144 Mo "
               "nécessaires)"));
  EXPECT_TRUE(logs.has("[Media] réception reprise : place disponible sur le disque"));
}

using MediaListTest = CatalogFixture;

// Of the paths below, only media/raw/a.jpg is an existing file inside the catalogue. It belongs to
// two photos with the same hash and is offered once. The avatar, the absolute path and the '../'
// path lead outside, and one file is missing.
TEST_F(MediaListTest, UploadsAreFilesInsideTheCatalogue) {
  fs::create_directories(root / "media/raw");
  std::ofstream(root / "media/raw/a.jpg") << "a";
  std::ofstream(dir / "outside.jpg") << "o";
  exec(
      "INSERT INTO patients (id, nom, prenom, profil_picture, profil_picture_hash) VALUES "
      "('p', 'N', 'P', '../../../outside.jpg', 'h-avatar');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');"
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES "
      "('a', 's', 'media/raw/a.jpg', 'ha'), ('a2', 's', 'media/raw/a.jpg', 'ha'), "
      "('gone', 's', 'media/raw/missing.jpg', 'hm'), ('abs', 's', '" +
      (dir / "outside.jpg").string() + "', 'ho'), ('up', 's', '../outside.jpg', 'hu')");
  auto items = list_media_to_upload(state);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].hash, "ha");
  ASSERT_TRUE(mark_media_uploaded(state, "ha"));
  EXPECT_TRUE(list_media_to_upload(state)->empty());

  // Whatever comes to be held here after the first listing is offered, and what the server
  // forgot is offered again.
  std::ofstream(root / "media/raw/b.jpg") << "b";
  std::ofstream(root / "media/raw/c.jpg") << "c";
  // Sorted, so that the comparison does not depend on the order of the listing.
  const auto hashes = [&] {
    std::vector<std::string> out;
    auto items = list_media_to_upload(state);
    EXPECT_TRUE(items) << items.error();
    for (const auto& i : items.value_or(std::vector<MediaUploadItem>{})) out.push_back(i.hash);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Each step adds to the one before. Pointing 'gone' at an existing file makes hm available, and
  // giving that photo another hash replaces hm by hc, as no photo holds hm any more.
  const struct {
    const char* change;
    std::vector<std::string> offered;
  } steps[] = {
      {"INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES ('b', 's', "
       "'media/raw/b.jpg', 'hb')",
       {"hb"}},
      {"UPDATE photos SET raw_path = 'media/raw/c.jpg' WHERE id = 'gone'", {"hb", "hm"}},
      {"UPDATE held_media SET on_server = 0 WHERE hash = 'ha'", {"ha", "hb", "hm"}},
      {"UPDATE photos SET raw_content_hash = 'hc' WHERE id = 'gone'", {"ha", "hb", "hc"}},
  };
  for (const auto& step : steps) {
    exec(step.change);
    EXPECT_EQ(hashes(), step.offered) << step.change;
  }
  for (const char* h : {"ha", "hb", "hc"}) ASSERT_TRUE(mark_media_uploaded(state, h));
  EXPECT_TRUE(hashes().empty());
  // Held by the server, or by nothing here: out of what is offered; the files outside the
  // catalogue stay listed for a later run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM held_media q WHERE hash IN ('ha', 'hb', 'hc', 'hm') AND " +
                  std::string(catalog::kHeldMediaToOffer)),
            0);
  // The three are h-avatar, ho and hu, whose files lie outside.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM held_media q WHERE " + std::string(catalog::kHeldMediaToOffer)),
      3);

  // A NULL orientation reads as 1; a photo with a proxy is not waiting for its media.
  exec(
      "INSERT INTO photos (id, session_id, raw_content_hash, orientation, proxy_path) VALUES "
      "('w', 's', 'hw', NULL, NULL), ('px', 's', 'hp', 6, 'media/p.jpg')");
  // The photos above have a raw_path and are not wanted, even without a proxy. Only 'w' has
  // neither.
  auto wanted = list_media_to_download(state);
  ASSERT_TRUE(wanted) << wanted.error();
  ASSERT_EQ(wanted->size(), 1u);
  EXPECT_EQ((*wanted)[0].photo_id, "w");
  EXPECT_EQ((*wanted)[0].orientation, 1);
}

// The hash ha belongs to one photo and hb to two, so deleting 'a' and 'b' leaves ha without a
// holder and hb still held by 'b2'.
TEST_F(MediaListTest, APictureNoPhotoHoldsAnyMoreIsOfferedAgainOnceImportedAgain) {
  fs::create_directories(root / "media/raw");
  std::ofstream(root / "media/raw/a.jpg") << "a";
  std::ofstream(root / "media/raw/b.jpg") << "b";
  exec(
      "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');"
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES "
      "('a', 's', 'media/raw/a.jpg', 'ha'), ('b', 's', 'media/raw/b.jpg', 'hb'), "
      "('b2', 's', 'media/raw/b.jpg', 'hb')");
  ASSERT_EQ(list_media_to_upload(state)->size(), 2u);
  for (const char* h : {"ha", "hb"}) ASSERT_TRUE(mark_media_uploaded(state, h));
  ASSERT_TRUE(list_media_to_upload(state)->empty());
  // A purge here takes the only photo of one picture and one of the two of the other.
  exec("DELETE FROM photos WHERE id IN ('a', 'b')");
  // The file a.jpg is still on disk, but without a photo that holds it there is nothing to offer.
  EXPECT_TRUE(list_media_to_upload(state)->empty());
  exec(
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES "
      "('again', 's', 'media/raw/a.jpg', 'ha')");
  auto items = list_media_to_upload(state);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].hash, "ha");
  // The picture that kept a photo also keeps its mark, so it is not sent a second time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM held_media WHERE hash = 'hb' AND on_server = 1"), 1);
}

TEST(PlaceMediaFileTest, MovesIntoPlaceAndLeavesNothingOnFailure) {
  const fs::path dir = fs::temp_directory_path() / ("zv-place-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "staged") << "bytes";
  test_seams::start_recording_syncs();
  ASSERT_TRUE(place_media_file(dir / "staged", dir / "target"));
  // The bytes before the name, the name before the row that a caller commits next.
  using Kind = test_seams::SyncStep::Kind;
  // The first entry names the staged path, which shows that the content was synced before the
  // rename. In the other order a power cut could leave the final name on incomplete content.
  // Syncing the folder then makes the new name itself last.
  EXPECT_EQ(test_seams::stop_recording_syncs(),
            (std::vector<test_seams::SyncStep>{{Kind::File, dir / "staged"}, {Kind::Folder, dir}}));
  EXPECT_FALSE(fs::exists(dir / "staged"));
  auto r = place_media_file(dir / "absent", dir / "target2");
  ASSERT_FALSE(r);
  // A search limited to position 0 checks that the message starts with this text; what follows
  // depends on the system.
  EXPECT_EQ(r.error().rfind("placement du média : ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "target2"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::receiver
