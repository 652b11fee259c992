/*
 * Runs the backfill of raw content hashes over a test catalogue and checks the rows and progress
 * events it leaves. The fixture puts the catalogue into the app state and records each event, and
 * a test can hook on_event to act in the middle of a run. One test covers hashed and skipped
 * files, the other a catalogue swapped during the run.
 */
#include "zelvio/catalog/store/backfill.h"

#include <mutex>

#include "trash_fixture.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/host/builder.h"

namespace zv::catalog::testing {
namespace {

class BackfillTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    state = std::make_shared<CatalogState>();
    *state->inner.lock_ignoring_poison() = m;
    app.manage(state);
    app.listen(kRawHashBackfillEvent, [this](const json& p) {
      // on_event runs with events_m held, so a hook must not call done_values(), which locks the
      // same mutex.
      std::lock_guard l(events_m);
      events.push_back(p);
      if (on_event) on_event(p);
    });
    patient("p1");
    session("s1", "p1");
  }
  // Each file gets its own content, so a hash written to the wrong row would show.
  void photos(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string rel = "media/raw/" + std::to_string(i) + ".cr2";
      photo("ph" + std::to_string(i), "s1", rel);
      file(rel, "raw " + std::to_string(i));
    }
  }
  std::vector<std::int64_t> done_values() {
    std::lock_guard l(events_m);
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e["done"].get<std::int64_t>());
    return out;
  }

  host::Builder builder;
  // Built from `builder`, which must therefore be declared before it.
  host::App app = builder.app();
  std::shared_ptr<CatalogState> state;
  std::mutex events_m;
  std::vector<json> events;
  std::function<void(const json&)> on_event;
};

TEST_F(BackfillTest, HashesPresentFilesAndSkipsOthers) {
  photo("outside", "s1", "../outside/sentinel.cr2");
  photos(58);
  photo("gone", "s1", "media/raw/gone.cr2");  // listed last: its skip emits nothing
  auto n = run_raw_hash_backfill(app);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 58u);
  // 58 hashed files fall short of a third step at 75, and no closing event is expected.
  EXPECT_EQ(done_values(), (std::vector<std::int64_t>{25, 50}));
  // 60 is the outside photo, the 58 present ones and the gone one.
  EXPECT_EQ(events.back()["total"], 60);
  EXPECT_EQ(events.back()["missing"], 1);  // the outside path; its file is never read
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE raw_content_hash IS NULL"), 2);
  auto want = hashing::hash_file_blake3(root / "media/raw/7.cr2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id = 'ph7' AND raw_content_hash = ?", {*want}),
            1);

  events.clear();
  EXPECT_EQ(*run_raw_hash_backfill(app), 0u);  // the two left have no readable file
  EXPECT_TRUE(events.empty());
}

TEST_F(BackfillTest, StopsWhenAnotherCatalogueIsOpened) {
  // More than one step of 25, so work is left when the catalogue is swapped.
  photos(60);
  // The other catalogue holds a ph30 with the same path, which the run has not reached at 25. A
  // write that went to the new catalogue would find that row and make the last count 1 instead of
  // 0.
  auto other = open_test_catalog(dir / "other");
  ASSERT_TRUE(
      other->conn.exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'a', 'b');"
                       "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');"
                       "INSERT INTO photos (id, session_id, raw_path) VALUES "
                       "('ph30', 's1', 'media/raw/30.cr2')"));
  on_event = [&](const json& p) {
    if (p["done"] == 25) *state->inner.lock_ignoring_poison() = other;
  };
  auto r = run_raw_hash_backfill(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCatalogReplaced);
  // The hashes stored before the swap stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE raw_content_hash IS NOT NULL"), 25);
  EXPECT_EQ(*other->conn.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM photos WHERE raw_content_hash IS NOT NULL"),
            0);
}

}  // namespace
}  // namespace zv::catalog::testing
