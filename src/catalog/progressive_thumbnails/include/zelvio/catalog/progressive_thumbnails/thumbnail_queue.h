// The thumbnail queue: callers hand it a photo id, one worker renders the photo's thumbnail
// again from its proxy with the edits at its history cursor, stores it as the photo's current
// thumbnail and announces it with "thumbnail-generated". A newer request for a photo cancels
// the older one, waiting or running; jobs run one at a time in the order queued.
//
// This header is the queue's sending side, which every subsystem may use; the worker is started
// by setup (thumbnail_worker.h). Queueing takes only the pending map's mutex, never waits for
// the worker and may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvio/host/app.h"

namespace zv::cmd {
class Registry;
}

namespace zv::progressive_thumbnails {

inline constexpr const char* kThumbnailQueueLog = "zelvio_lib::catalog::progressive_thumbnails";

// What a job and its pending-map entry share.
struct ThumbnailJobFlags {
  std::atomic<bool> cancel{false};    // only ever set to true
  std::atomic<bool> rendered{false};  // the job's render (and its keyed entry) is done
};

struct ThumbnailJob {
  std::string photo_id;
  std::shared_ptr<ThumbnailJobFlags> flags;
  bool force = false;  // bypasses the keyed cache and overwrites its entry
};

// The unbounded first-in first-out channel; the worker is its only receiver.
class ThumbnailChannel {
 public:
  // False when closed (the job is dropped).
  bool send(ThumbnailJob job);
  // The next job, waiting for one; none once closed and empty.
  std::optional<ThumbnailJob> receive();
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ThumbnailJob> jobs_;
  bool closed_ = false;
};

struct PendingEntry {
  std::shared_ptr<ThumbnailJobFlags> flags;
  bool force = false;
};

struct PendingMap {
  std::mutex m;
  std::map<std::string, PendingEntry> entries;
};

// Registered once by setup as shared state; lives until the process ends.
struct ThumbnailQueue {
  std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
  std::shared_ptr<ThumbnailChannel> channel = std::make_shared<ThumbnailChannel>();
};

// Queues one regeneration; the photo's earlier job is cancelled, and its force carried over
// when that job had not rendered yet. Never fails.
void thumbnail_queue_enqueue(ThumbnailQueue& queue, const std::string& photo_id, bool force);

// Through the shared queue; without one registered, a warning and the request is lost.
void enqueue_thumbnail_regen(const host::App& app, const std::string& photo_id);
void enqueue_thumbnail_regen_forced(const host::App& app, const std::string& photo_id);

// Sets every pending job's cancel flag (the entries stay).
void cancel_thumbnail_generation(const host::App& app);

// regenerate_photo_thumbnail, cancel_thumbnail_generation.
void register_thumbnail_queue_commands(cmd::Registry& r);

}  // namespace zv::progressive_thumbnails
