#include "zelvio/catalog/store/long_write_record.h"

#include <thread>

#include "trash_fixture.h"
#include "zelvio/catalog/store/unnamed_files.h"

namespace zv::catalog::testing {
namespace {

using LongWriteRecordTest = CatalogTest;

constexpr const char* kSession = "media/patients/p1/sessions/s1";

std::vector<std::string> photo_files(const std::string& id) {
  return {std::string(kSession) + "/proxy/" + id + ".jpg",
          std::string(kSession) + "/thumbs/" + id + ".jpg",
          std::string(kSession) + "/raw/" + id + ".JPG"};
}

// A kill leaves the record of a photo import: the opening removes the files of the photos it
// wrote down and never crossed out, unless a row names them; a crossed-out photo's files, a
// named file and anything outside the media folder stay.
TEST_F(LongWriteRecordTest, OpeningRemovesOnlyTheUnsettledFilesNoRowNames) {
  patient("p1");
  session("s1", "p1");
  const fs::path outside = file("upload/lost.jpg");
  {
    auto record = LongWriteRecord::begin(m->config, std::nullopt);
    ASSERT_TRUE(record) << record.error();
    // From several threads at once, as the import's workers write them down.
    std::vector<std::thread> writers;
    for (const char* id : {"committed", "unsettled", "unrecorded-row"})
      writers.emplace_back([&, id] {
        EXPECT_TRUE(record->will_write_photo(id, photo_files(id)));
        for (const auto& f : photo_files(id)) file(f);
      });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(record->will_write_photo("stray", {"upload/lost.jpg"}));
    for (const char* id : {"committed", "unrecorded-row"}) {
      const auto f = photo_files(id);
      photo(id, "s1", f[2], f[0], f[1]);
    }
    record->settled("committed");
    // Killed here: "unrecorded-row" committed, but its crossing out never got written.
  }
  finish_unfinished_long_writes(*m);

  for (const char* id : {"committed", "unrecorded-row"})
    for (const auto& f : photo_files(id)) EXPECT_TRUE(fs::exists(root / f)) << f;
  for (const auto& f : photo_files("unsettled")) EXPECT_FALSE(fs::exists(root / f)) << f;
  EXPECT_TRUE(fs::exists(outside));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-import-")) << e.path();
}

// A record is read back as outside input (a damaged disk, a hand edit, another version): a
// path written in another form than the rows' or reached through a link must not take a live
// photo's file, nor anything outside the catalogue; a file truly left over still goes.
TEST_F(LongWriteRecordTest, RecordedPathsNameFilesAsRowsDoAndNeverThroughALink) {
  patient("p1");
  session("s1", "p1");
  const std::vector<std::string> live = photo_files("live");
  photo("live", "s1", live[2], live[0], live[1]);
  // Written by an older workstation: relative, but with its backslashes kept.
  const std::string old_raw = std::string(kSession) + "/raw/old.JPG";
  photo("old", "s1", "media\\patients\\p1\\sessions\\s1\\raw\\old.JPG");
  const fs::path victim = dir / "outside" / "victim.jpg";
  const fs::path deep_victim = dir / "elsewhere" / "sessions" / "s2" / "raw" / "victim.jpg";
  fs::create_directories(deep_victim.parent_path());
  fs::create_directories(root / "media/patients");
  fs::create_directory_symlink(dir / "outside", root / "media/patients/evil");
  fs::create_directory_symlink(dir / "elsewhere", root / "media/patients/p2");
  const std::string orphan = std::string(kSession) + "/thumbs/orphan.jpg";

  const struct {
    const char* form;
    std::string recorded;
  } cases[] = {
      {"dot folder", "media/./patients/p1/sessions/s1/raw/live.JPG"},
      {"doubled slash", "media//patients/p1/sessions/s1/proxy/live.jpg"},
      {"absolute", (root / kSession / "thumbs/live.jpg").string()},
      {"backslashes", "media\\patients\\p1\\sessions\\s1\\raw\\live.JPG"},
      {"raw/./", std::string(kSession) + "/raw/./live.JPG"},
      {"row with backslashes", old_raw},
      {"link to a folder outside", "media/patients/evil/victim.jpg"},
      {"link on a session's path", "media/patients/p2/sessions/s2/raw/victim.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    for (const auto& f : live) file(f);
    file(old_raw);
    file(orphan);
    for (const auto& v : {victim, deep_victim}) write_file(v, "precious");
    const json recorded = c.recorded;
    write_file(root / "pending-import-hand.jsonl",
               json{{"file", recorded}}.dump() + "\n" +
                   json{{"photo", "ghost"}, {"files", json::array({recorded, orphan})}}.dump() +
                   "\n");
    finish_unfinished_long_writes(*m);

    for (const auto& f : live) EXPECT_TRUE(fs::exists(root / f)) << f;
    EXPECT_TRUE(fs::exists(root / old_raw));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(deep_victim), "precious");
    EXPECT_EQ(read_file(sentinel), "precious");
    EXPECT_FALSE(fs::exists(root / orphan));
    EXPECT_FALSE(fs::exists(root / "pending-import-hand.jsonl"));
  }
}

// While its import lives, the record is its own: an opening meanwhile removes nothing.
TEST_F(LongWriteRecordTest, LivingImportKeepsItsFilesThroughAnOpening) {
  auto record = LongWriteRecord::begin(m->config, std::nullopt);
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(record->will_write_photo("under-way", photo_files("under-way")));
  for (const auto& f : photo_files("under-way")) file(f);
  finish_unfinished_long_writes(*m);
  for (const auto& f : photo_files("under-way")) EXPECT_TRUE(fs::exists(root / f)) << f;
}

// What a long write leaves without a row (a pulled move's new names when its commit never
// happened, the old ones when it did, a deleted row's files) goes at the opening, with the copy
// a kill cut short beside them; what a row names, and what was not written down, stays.
TEST_F(LongWriteRecordTest, CheckedFilesAndCutShortCopiesGoAtTheOpening) {
  patient("p1");
  session("s1", "p1");
  const auto named = photo_files("named"), left = photo_files("left");
  const std::string cut = std::string(kSession) + "/raw/left.JPG.tmp.99999999.0";
  {
    auto record = LongWriteRecord::begin(m->config, std::nullopt);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(record->will_check({root / named[0], root / left[0], root / left[2]}));
    for (const auto& f : named) file(f);
    for (const auto& f : left) file(f);
    file(cut);
    photo("named", "s1", named[2], named[0], named[1]);
  }
  finish_unfinished_long_writes(*m);
  for (const auto& f : named) EXPECT_TRUE(fs::exists(root / f)) << f;
  EXPECT_FALSE(fs::exists(root / left[0]));
  EXPECT_FALSE(fs::exists(root / left[2]));
  EXPECT_TRUE(fs::exists(root / left[1]));  // never written down
  EXPECT_FALSE(fs::exists(root / cut));
  EXPECT_TRUE(fs::exists(sentinel));
}

// A deleted session's or patient's folder loses only what nothing names: a photo row, a living
// patient's profile, a living record of a long write. It goes once nothing in it is named.
TEST_F(LongWriteRecordTest, AFolderLosesOnlyWhatNothingNames) {
  patient("p1");
  session("s1", "p1");
  patient("p2");
  const auto named = photo_files("named"), under_way = photo_files("under-way");
  for (const auto& f : named) file(f);
  photo("named", "s1", named[2], named[0], named[1]);
  const fs::path stray = file(std::string(kSession) + "/raw/stray.jpg");
  const fs::path deep = file(std::string(kSession) + "/other/deeper/x.bin");
  const fs::path profile = file("media/patients/p2/profil/profile.jpg");
  auto record = LongWriteRecord::begin(m->config, std::nullopt);
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(record->will_write_photo("under-way", under_way));
  for (const auto& f : under_way) file(f);
  remove_unless_named(*m, {root / kSession, root / "media/patients/p2", sentinel});
  for (const auto& f : named) EXPECT_TRUE(fs::exists(root / f)) << f;
  for (const auto& f : under_way) EXPECT_TRUE(fs::exists(root / f)) << f;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(deep.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(sentinel));  // outside the media folder

  record->finish(*m);  // its photo never got a row: its files go
  exec("DELETE FROM photos WHERE id = 'named'");
  exec("DELETE FROM patients WHERE id = 'p2'");
  remove_unless_named(*m, {root / kSession, root / "media/patients/p2"});
  EXPECT_FALSE(fs::exists(root / kSession));
  EXPECT_FALSE(fs::exists(root / "media/patients/p2"));
  EXPECT_TRUE(fs::exists(root / "media/patients/p1/sessions"));
}

}  // namespace
}  // namespace zv::catalog::testing
