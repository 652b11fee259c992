#include <mutex>
#include <ostream>

#include "export_fixture.h"
#include "zelvio/export/queue/job.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::export_queue {
void PrintTo(const AheadLimits& l, std::ostream* os) {
  *os << l.renders << " places, " << l.bytes << " bytes";
}
}  // namespace zv::export_queue

namespace zv::export_queue::testing {
using namespace export_records;
namespace {

using S = ExportQueueStatus;

std::string flat_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, shade);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 90);
  EXPECT_TRUE(jpeg);
  return std::string(jpeg->begin(), jpeg->end());
}

TEST(ExportAhead, StaysWithinItsPlacesAndBytes) {
  const AheadLimits limits{4, 100};
  const struct {
    std::size_t position, turn;
    std::uint64_t held, bytes;
    bool admitted;
  } cases[] = {
      {3, 0, 0, 10, true},      // the last place of the window
      {4, 0, 0, 10, false},     // one past it
      {9, 6, 90, 10, true},     // exactly fills the bytes
      {9, 6, 90, 11, false},    // one byte over
      {7, 6, 0, 1000, true},    // alone, larger than the bytes: it would take them in its turn
      {7, 6, 1000, 1, false},   // nothing more beside such a one
      {7, 6, 50, 1000, false},  // and it waits for the others to end
  };
  for (const auto& c : cases)
    EXPECT_EQ(ahead_admits(limits, c.position, c.turn, c.held, c.bytes), c.admitted)
        << c.position << " " << c.turn << " " << c.held << " " << c.bytes;
  // No places at all still lets the turn's own render go.
  EXPECT_TRUE(ahead_admits({0, 0}, 5, 5, 0, 10));
  EXPECT_FALSE(ahead_admits({0, 0}, 6, 5, 0, 10));

  const AheadLimits machine = machine_ahead_limits();
  EXPECT_GE(machine.renders, 1u);
  EXPECT_GT(machine.bytes, 0u);
}

// Renders run ahead of their turn, so the order of what the page sees is the thing to hold:
// each item's processing, its progress, then its end, items in the order of the job, whatever
// finishes first (a large picture before small ones, a failure, a copy of an original); the
// same when the memory lets only one go ahead at a time, or the window many.
class ExportWorker : public ExportTest, public ::testing::WithParamInterface<AheadLimits> {};

TEST_P(ExportWorker, EventsKeepTheJobsOrderWhileRendersRunAhead) {
  host::Builder builder;
  auto app = builder.app();
  std::mutex m;
  std::vector<std::string> seen;  // "id status" or "id progress"
  app.listen("export_status", [&](const json& e) {
    std::lock_guard lock(m);
    seen.push_back(e["queueItemId"].get<std::string>() + " " + e["status"].get<std::string>());
  });
  app.listen("export_progress", [&](const json& e) {
    std::lock_guard lock(m);
    seen.push_back(e["queueItemId"].get<std::string>() + " progress");
  });

  auto batch = std::make_shared<ExportBatchSettings>();
  batch->db_path = db_path();
  batch->output_folder = (dir / "out").string();
  batch->existing_files = "add_suffix";
  batch->numbering = true;
  batch->item_count = 12;
  ExportRecipe web;
  web.name = "Web";
  web.scale_mode = ScaleMode::long_edge;
  web.scale_value = 96;
  ExportRecipe original = web;
  original.format = ExportFormat::original;

  auto q = std::make_shared<ExportQueueState>();
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  {
    auto items = q->items.lock_ignoring_poison();
    for (int i = 0; i < 12; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      // The first is the slowest to render; item 5 has no file, item 8 is copied as it is.
      const std::uint32_t side = i == 0 ? 2400 : 200;
      if (i != 5)
        write_file(dir / "in" / name, flat_jpeg(side, side * 3 / 4, std::uint8_t(20 * i)));
      ExportQueueItem it = new_export_queue_item("ph" + std::to_string(i), "p" + std::to_string(i),
                                                 (dir / "in" / name).string(), "r", "Web",
                                                 std::nullopt, std::nullopt);
      it.recipe = i == 8 ? original : web;
      if (i == 8) it.raw_path = (dir / "in" / name).string();
      it.position = std::uint32_t(i + 1);
      it.batch = batch;
      ids.push_back(it.id);
      items->push_back(std::move(it));
    }
  }
  process_queue(app, *q, ids, GetParam());

  std::size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string& id = ids[std::size_t(i)];
    ASSERT_LT(at, seen.size());
    EXPECT_EQ(seen[at++], id + " processing") << "item " << i;
    std::size_t progress = 0;
    while (at < seen.size() && seen[at] == id + " progress") ++at, ++progress;
    ASSERT_LT(at, seen.size());
    EXPECT_EQ(seen[at++], id + (i == 5 ? " failed" : " completed")) << "item " << i;
    // A render reports its ten stages; a failed decode only the first; a copy none.
    EXPECT_EQ(progress, i == 8 ? 0u : i == 5 ? 1u : 10u) << "item " << i;
  }
  EXPECT_EQ(at, seen.size());

  const auto items = export_queue_list_body(*q);
  ASSERT_TRUE(items);
  for (int i = 0; i < 12; ++i) {
    const auto& it = (*items)[std::size_t(i)];
    EXPECT_EQ(it.status, i == 5 ? S::failed : S::completed);
    if (i == 5) continue;
    const std::string want =
        (i < 9 ? "0" : "") + std::to_string(i + 1) + " - p" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(it.output_path);
    EXPECT_EQ(fs::path(*it.output_path).filename().string(), want);
    EXPECT_TRUE(fs::exists(*it.output_path));
  }
  EXPECT_EQ(read_file(*(*items)[8].output_path), read_file(dir / "in" / "p8.jpg"));
}

std::string limits_name(const ::testing::TestParamInfo<AheadLimits>& info) {
  static const char* const names[] = {"Machine", "TurnOnly", "OneAhead", "Wide"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Limits, ExportWorker,
                         ::testing::Values(machine_ahead_limits(), AheadLimits{1, 0},
                                           AheadLimits{8, 1},
                                           AheadLimits{64, std::uint64_t(1) << 40}),
                         limits_name);

}  // namespace
}  // namespace zv::export_queue::testing
