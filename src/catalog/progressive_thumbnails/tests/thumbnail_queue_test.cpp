/*
 * Drives the queue both directly and through a host application, then closes its channel to read
 * back the jobs and inspect their flags. Requests for one photo share an entry in the pending map,
 * while the channel keeps the superseded jobs too, so the checks look at both sides. The second
 * test also counts log lines, since a missing queue shows itself in no other way.
 */
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"

#include <gtest/gtest.h>

#include "zelvio/core/log_capture.h"
#include "zelvio/host/builder.h"

namespace zv::progressive_thumbnails {
namespace {

// Closing first lets receive return an empty optional once the jobs run out; on an open channel
// the loop would block after the last one. Jobs enqueued after this call are refused.
std::vector<ThumbnailJob> drain(ThumbnailQueue& q) {
  q.channel->close();
  std::vector<ThumbnailJob> jobs;
  while (auto j = q.channel->receive()) jobs.push_back(std::move(*j));
  return jobs;
}

TEST(ThumbnailQueueTest, NewerRequestCancelsTheOlderAndKeepsItsForce) {
  ThumbnailQueue q;
  thumbnail_queue_enqueue(q, "a", true);
  thumbnail_queue_enqueue(q, "b", false);
  thumbnail_queue_enqueue(q, "a", false);  // replaces a forced job that has not rendered
  const auto jobs = drain(q);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].flags->cancel);
  EXPECT_FALSE(jobs[1].flags->cancel);
  EXPECT_FALSE(jobs[2].flags->cancel);
  EXPECT_TRUE(jobs[2].force);
  // Shared pointers compare by address, so this proves that the map and the newest job hold the
  // same flags object.
  EXPECT_EQ(q.pending->entries.at("a").flags, jobs[2].flags);
  EXPECT_TRUE(q.pending->entries.at("a").force);

  ThumbnailQueue r;
  thumbnail_queue_enqueue(r, "a", true);
  r.pending->entries.at("a").flags->rendered = true;  // its forced render is already done
  thumbnail_queue_enqueue(r, "a", false);
  EXPECT_FALSE(drain(r)[1].force);
}

TEST(ThumbnailQueueTest, CancelAllAndTheMissingQueue) {
  log::LogCapture logs;
  host::Builder builder;
  host::App app = builder.app();
  enqueue_thumbnail_regen(app, "x");
  enqueue_thumbnail_regen_forced(app, "x");
  cancel_thumbnail_generation(app);
  EXPECT_EQ(logs.count("[enqueue_thumbnail_regen] ThumbnailQueue non enregistrée — régen "
                       "ignorée pour x"),
            1);
  EXPECT_EQ(logs.count("[enqueue_thumbnail_regen_forced] ThumbnailQueue non enregistrée — "
                       "régen ignorée pour x"),
            1);
  // Without a queue the cancellation returns before it logs a count.
  EXPECT_EQ(logs.count("régens annulées"), 0);

  auto q = std::make_shared<ThumbnailQueue>();
  ASSERT_TRUE(app.manage(q));
  cancel_thumbnail_generation(app);
  EXPECT_EQ(logs.count("[ThumbnailQueue] 0 régens annulées"), 1);
  enqueue_thumbnail_regen(app, "a");
  enqueue_thumbnail_regen_forced(app, "b");
  cancel_thumbnail_generation(app);
  EXPECT_EQ(logs.count("[ThumbnailQueue] 2 régens annulées"), 1);
  const auto jobs = drain(*q);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].flags->cancel && jobs[1].flags->cancel);
  EXPECT_FALSE(jobs[0].force);
  EXPECT_TRUE(jobs[1].force);
  EXPECT_EQ(q->pending->entries.size(), 2u);  // entries stay until the photo is queued again
}

}  // namespace
}  // namespace zv::progressive_thumbnails
