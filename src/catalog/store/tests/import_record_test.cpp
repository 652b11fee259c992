#include "zelvio/catalog/store/import_record.h"

#include <thread>

#include "trash_fixture.h"

namespace zv::catalog::testing {
namespace {

using ImportRecordTest = CatalogTest;

constexpr const char* kSession = "media/patients/p1/sessions/s1";

std::vector<std::string> photo_files(const std::string& id) {
  return {std::string(kSession) + "/proxy/" + id + ".jpg",
          std::string(kSession) + "/thumbs/" + id + ".jpg",
          std::string(kSession) + "/raw/" + id + ".JPG"};
}

// A kill leaves the record of a photo import: the opening removes the files of the photos it
// wrote down and never crossed out, unless a row names them; a crossed-out photo's files, a
// named file and anything outside the media folder stay.
TEST_F(ImportRecordTest, OpeningRemovesOnlyTheUnsettledFilesNoRowNames) {
  patient("p1");
  session("s1", "p1");
  const fs::path outside = file("upload/lost.jpg");
  {
    auto record = ImportRecord::begin(m->config, std::nullopt);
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
  finish_unfinished_imports(*m);

  for (const char* id : {"committed", "unrecorded-row"})
    for (const auto& f : photo_files(id)) EXPECT_TRUE(fs::exists(root / f)) << f;
  for (const auto& f : photo_files("unsettled")) EXPECT_FALSE(fs::exists(root / f)) << f;
  EXPECT_TRUE(fs::exists(outside));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-import-")) << e.path();
}

// While its import lives, the record is its own: an opening meanwhile removes nothing.
TEST_F(ImportRecordTest, LivingImportKeepsItsFilesThroughAnOpening) {
  auto record = ImportRecord::begin(m->config, std::nullopt);
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(record->will_write_photo("under-way", photo_files("under-way")));
  for (const auto& f : photo_files("under-way")) file(f);
  finish_unfinished_imports(*m);
  for (const auto& f : photo_files("under-way")) EXPECT_TRUE(fs::exists(root / f)) << f;
}

}  // namespace
}  // namespace zv::catalog::testing
