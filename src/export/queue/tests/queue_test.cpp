/*
 * Tests the export queue through its command bodies, the JSON that the interface receives, and the
 * hand-over of finished files to a device. Items are put straight into the queue in a chosen
 * status, so no export has to run. The waiting test uses a clock and a sleep of its own and takes
 * no real time; the last test goes through run_export_batch with an outbox that records what it is
 * given.
 */
#include "zelvio/export/queue/queue.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zelvio/export/queue/job.h"
#include "zelvio/host/builder.h"

namespace zv::export_queue {

using export_records::SendToDevice;
namespace {

// Fills the fields that go with the status: a start time for all but pending, an end time and an
// output path for completed and failed. A failed item thus has a path too, so a test that leaves
// it out shows that the status decides and not the path.
ExportQueueItem item_with(ExportQueueStatus s, const std::string& id) {
  ExportQueueItem it =
      new_export_queue_item("p", "a.jpg", "/x/a.jpg", "r", "R", std::nullopt, std::nullopt);
  it.id = id;
  it.status = s;
  if (s != ExportQueueStatus::pending) it.started_at = std::chrono::system_clock::now();
  if (s == ExportQueueStatus::completed || s == ExportQueueStatus::failed) {
    it.completed_at = it.started_at;
    it.output_path = "/out/" + id + ".jpg";
  }
  if (s == ExportQueueStatus::failed) it.error_message = "disque plein";
  return it;
}

std::vector<std::string> ids_of(ExportQueueState& q) {
  std::vector<std::string> out;
  // The named result keeps the list alive during the loop; a temporary dereferenced in the loop
  // header could be gone before the first item.
  const auto items = export_queue_list_body(q);
  for (const auto& it : *items) out.push_back(it.id);
  return out;
}

TEST(ExportQueue, EmptyQueue) {
  ExportQueueState q;
  EXPECT_TRUE(export_queue_list_body(q)->empty());
  EXPECT_EQ(export_queue_stats_body(q)->to_json().dump(),
            R"({"pending":0,"processing":0,"completed":0,"failed":0,"total":0})");
  EXPECT_EQ(*export_queue_clear_body(q), 0u);
  // An unknown id is answered with false and is not an error.
  EXPECT_FALSE(*export_queue_cancel_body(q, "x"));
  EXPECT_FALSE(*export_queue_retry_body(q, "x"));
}

TEST(ExportQueue, CancelRetryAndClearByStatus) {
  ExportQueueState q;
  using S = ExportQueueStatus;
  *q.items.lock_ignoring_poison() = {item_with(S::pending, "a"), item_with(S::processing, "b"),
                                     item_with(S::completed, "c"), item_with(S::failed, "d")};
  // Cancelling works on pending items and retrying on failed ones; the other statuses are refused,
  // and the check after these loops shows that the queue is unchanged.
  for (const char* id : {"b", "c", "d"}) EXPECT_FALSE(*export_queue_cancel_body(q, id)) << id;
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(*export_queue_retry_body(q, id)) << id;
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto stats = *export_queue_stats_body(q);
  EXPECT_EQ(stats.to_json().dump(),
            R"({"pending":1,"processing":1,"completed":1,"failed":1,"total":4})");
  // Takes out the completed and the failed item; pending and processing ones stay.
  EXPECT_EQ(*export_queue_clear_body(q), 2u);
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(*export_queue_cancel_body(q, "a"));
  EXPECT_EQ(ids_of(q), (std::vector<std::string>{"b"}));

  q.items.lock_ignoring_poison()->push_back(item_with(S::failed, "d"));
  auto batch = std::make_shared<ExportBatchSettings>();
  q.items.lock_ignoring_poison()->back().batch = batch;
  std::shared_ptr<const ExportBatchSettings> given;
  // Retry also hands back the batch settings the item was queued with. The next check compares
  // shared pointers, so it must be the same object and not an equal copy.
  EXPECT_TRUE(*export_queue_retry_body(q, "d", &given));
  EXPECT_EQ(given, batch);
  const auto d = export_queue_list_body(q)->back().to_json();
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["progress"], 0);
  EXPECT_TRUE(d["errorMessage"].is_null());
  EXPECT_TRUE(d["startedAt"].is_null());
  EXPECT_TRUE(d["completedAt"].is_null());
  // The path of the earlier attempt stays, while the error, the progress and both times are reset.
  EXPECT_EQ(d["outputPath"], "/out/d.jpg");
}

TEST(ExportQueue, ItemJsonForm) {
  ExportQueueItem it = new_composite_queue_item("composite", "Planche", "", "r1", "Composition");
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(it.id.size(), 36u);
  // Without a fraction of a second, the text expected below can be exact.
  it.completed_at = std::chrono::system_clock::from_time_t(1741356309);  // an exact second
  const auto j = it.to_json();
  std::vector<std::string> keys;
  for (auto k = j.begin(); k != j.end(); ++k) keys.push_back(k.key());
  // The order of the keys is compared as well, and it is not alphabetical, so the JSON object has
  // to keep the order of insertion.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "photoId", "photoName", "photoPath", "recipeId", "recipeName", "status",
                "progress", "errorMessage", "outputPath", "startedAt", "completedAt", "createdAt",
                "adjustments", "transforms", "rawPath", "photoLabel", "anonymize"}));
  EXPECT_TRUE(j["adjustments"].is_null());
  EXPECT_TRUE(j["transforms"].is_null());
  EXPECT_EQ(j["completedAt"], "2025-03-07T14:05:09Z");
  // Optional fields without a value are written as null, not left out.
  const ExportStatusEvent status{"i", ExportQueueStatus::processing, {}, {}};
  const ExportProgressEvent progress{"i", 30, "Traitement GPU"};
  EXPECT_EQ(status.to_json().dump(),
            R"({"queueItemId":"i","status":"processing","errorMessage":null,"outputPath":null})");
  EXPECT_EQ(progress.to_json().dump(),
            R"({"queueItemId":"i","progress":30,"stage":"Traitement GPU"})");
}

TEST(ExportQueue, PoisonedLockIsReportedAndChangesNothing) {
  ExportQueueState q;
  q.items.lock_ignoring_poison()->push_back(item_with(ExportQueueStatus::failed, "d"));
  try {
    auto g = q.items.lock();
    // The guard is destroyed while the exception passes, and that is what poisons the lock.
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const std::string msg = "Lock error: poisoned lock: another task failed inside";
  EXPECT_EQ(export_queue_list_body(q).error(), msg);
  EXPECT_EQ(export_queue_stats_body(q).error(), msg);
  EXPECT_EQ(export_queue_clear_body(q).error(), msg);
  EXPECT_EQ(export_queue_cancel_body(q, "d").error(), msg);
  EXPECT_EQ(export_queue_retry_body(q, "d").error(), msg);
  // Reading past the poison shows that the refused retry did not touch the item.
  EXPECT_EQ(q.items.lock_ignoring_poison()->front().status, ExportQueueStatus::failed);
}

TEST(HandOff, WaitsForTheJobThenHandsItsFilesInCreationOrder) {
  using S = ExportQueueStatus;
  using std::chrono::steady_clock;
  // The queue order differs from the order of the job on purpose, so a result in queue order would
  // fail.
  ExportQueueState q;
  *q.items.lock_ignoring_poison() = {item_with(S::completed, "c2"), item_with(S::failed, "f"),
                                     item_with(S::processing, "p"), item_with(S::completed, "c1")};
  // "gone" is not in the queue, as after a clear; it must neither hold up the wait nor add a file.
  const std::vector<std::string> job = {"c1", "f", "gone", "p", "c2"};
  steady_clock::time_point t{};
  int sleeps = 0;
  auto now = [&] { return t; };
  // The processing item finishes during the third wait.
  auto sleep = [&](std::chrono::milliseconds d) {
    // The clock moves by exactly what was asked for, so the number of sleeps follows from the step
    // and the deadline.
    t += d;
    // Plays the worker: the item is finished under the queue's lock, between two looks at the
    // queue.
    if (++sleeps == 3) {
      auto g = q.items.lock_ignoring_poison();
      (*g)[2].status = S::completed;
      (*g)[2].output_path = "/out/p.jpg";
    }
  };
  auto files = wait_for_job_files(q, job, t + std::chrono::seconds(1800), now, sleep);
  // In the order of the job, without the failed and the missing item. The wait ends with the third
  // sleep, far from its deadline.
  EXPECT_EQ(files, (std::vector<std::string>{"/out/c1.jpg", "/out/p.jpg", "/out/c2.jpg"}));
  EXPECT_EQ(sleeps, 3);

  // Past the deadline: whatever has finished so far.
  (*q.items.lock_ignoring_poison())[2].status = S::processing;
  sleeps = 0;
  // Reset before the call, because the deadline is computed from t in its arguments.
  t = {};
  auto late = wait_for_job_files(q, job, t + std::chrono::seconds(1), now,
                                 [&](std::chrono::milliseconds d) {
                                   t += d;
                                   ++sleeps;
                                 });
  // The unfinished item still has the path from the first part, yet it is left out because of its
  // status.
  EXPECT_EQ(late, (std::vector<std::string>{"/out/c1.jpg", "/out/c2.jpg"}));
  EXPECT_EQ(sleeps, 4);  // 0, 300, 600, 900, then 1200 ms is past the deadline
}

TEST(HandOff, TheRunHandsTheFinishedFilesToTheDevice) {
  using S = ExportQueueStatus;
  host::Builder builder;
  auto app = builder.app();
  auto outbox = std::make_shared<DeviceOutboxState>();
  // A promise can be set once, so a second hand-over would throw.
  std::promise<std::vector<std::string>> handed;
  outbox->submit_outbox_batch = [&](std::vector<std::string> files, const host::App&,
                                    const std::string& device, const std::string& batch) {
    EXPECT_EQ(device, "tablette");
    EXPECT_EQ(batch, "lot");
    handed.set_value(std::move(files));
  };
  // Must come before the run: the job carries the app and no outbox, so the outbox is reached
  // through the app.
  app.manage(outbox);
  auto q = std::make_shared<ExportQueueState>();
  *q->items.lock_ignoring_poison() = {item_with(S::failed, "f"), item_with(S::completed, "c")};
  // Both items have already ended, so the hand-over is all that is being watched. The failed one
  // is in the job but must not be sent.
  run_export_batch(ExportBatchJob{app, q, {"c", "f"}, SendToDevice{"tablette", "lot"}});
  // Waits until the files arrive, on whichever thread that happens. There is no time limit, so
  // without a hand-over the test would hang rather than fail.
  EXPECT_EQ(handed.get_future().get(), std::vector<std::string>{"/out/c.jpg"});
}

}  // namespace
}  // namespace zv::export_queue
