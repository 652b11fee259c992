/*
 * Keeps the latest regeneration request per photo in a pending map and hands jobs to a consumer
 * through a closable first-in, first-out channel. The map entry and the job share one flags
 * object, so a newer request or a cancellation can mark a job that is already in the channel or
 * taken from it. Cancelled jobs are not removed: they still come out, with their flag set. The
 * commands and the host-level functions reach the queue through the application's state and skip
 * the request when none is registered.
 */
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"

#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"

namespace zv::progressive_thumbnails {

// Returns false and drops the job once the channel is closed. The lock is released before the
// notification, so the woken receiver does not run straight into a held mutex.
bool ThumbnailChannel::send(ThumbnailJob job) {
  {
    std::lock_guard g(m_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

// Blocks until a job arrives or the channel closes. Jobs queued before the close are still
// delivered; the empty optional means closed and drained.
std::optional<ThumbnailJob> ThumbnailChannel::receive() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  ThumbnailJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void ThumbnailChannel::close() {
  {
    std::lock_guard g(m_);
    closed_ = true;
  }
  // Every blocked receiver has to see the close, so waking one would not be enough.
  cv_.notify_all();
}

void thumbnail_queue_enqueue(ThumbnailQueue& queue, const std::string& photo_id, bool force) {
  // New flags for each request: cancelling the older job must not touch its replacement.
  auto flags = std::make_shared<ThumbnailJobFlags>();
  {
    std::lock_guard g(queue.pending->m);
    // An existing entry is left as it is, so its flags can still be cancelled. A new one is filled
    // before the lock is released, because cancel_thumbnail_generation dereferences the flags of
    // each entry.
    auto [it, inserted] = queue.pending->entries.try_emplace(photo_id);
    if (!inserted) {
      PendingEntry& old = it->second;
      old.flags->cancel = true;
      // A forced request must not be lost to a plain one that replaces it before it rendered.
      if (old.force && !old.flags->rendered) force = true;
      ZV_DEBUG(kThumbnailQueueLog, "[ThumbnailQueue] Annulation régen précédente pour {}",
               photo_id);
    }
    // Stores the force after any carry-over, so it survives a chain: forced, plain, plain stays
    // forced while none of them has rendered.
    it->second = PendingEntry{flags, force};
  }
  (void)queue.channel->send(ThumbnailJob{photo_id, flags, force});
  ZV_DEBUG(kThumbnailQueueLog, "[ThumbnailQueue] Enqueue {} (force={})", photo_id, force);
}

namespace {

void enqueue_through(const host::App& app, const std::string& photo_id, bool force,
                     const char* who) {
  auto queue = app.try_state<ThumbnailQueue>();
  if (!queue) {
    ZV_WARN(kThumbnailQueueLog, "[{}] ThumbnailQueue non enregistrée — régen ignorée pour {}", who,
            photo_id);
    return;
  }
  thumbnail_queue_enqueue(*queue, photo_id, force);
}

Result<json> cmd_regenerate_photo_thumbnail(cmd::Ctx& c) {
  auto photo_id = c.req<std::string>("photoId");
  auto force = c.opt<bool>("force").value_or(false);
  enqueue_through(c.app(), photo_id, force, "regenerate_photo_thumbnail");
  return json(nullptr);
}

Result<json> cmd_cancel_thumbnail_generation(cmd::Ctx& c) {
  cancel_thumbnail_generation(c.app());
  return json(nullptr);
}

}  // namespace

void enqueue_thumbnail_regen(const host::App& app, const std::string& photo_id) {
  enqueue_through(app, photo_id, false, "enqueue_thumbnail_regen");
}

void enqueue_thumbnail_regen_forced(const host::App& app, const std::string& photo_id) {
  enqueue_through(app, photo_id, true, "enqueue_thumbnail_regen_forced");
}

void cancel_thumbnail_generation(const host::App& app) {
  ZV_INFO(kThumbnailQueueLog, "[cancel_thumbnail_generation] Annulation de toutes les régens");
  auto queue = app.try_state<ThumbnailQueue>();
  if (!queue) return;
  std::lock_guard g(queue->pending->m);
  for (auto& [id, entry] : queue->pending->entries) entry.flags->cancel = true;
  // Counts the entries in the map, including those already cancelled or rendered, so a second call
  // in a row logs the same number.
  ZV_INFO(kThumbnailQueueLog, "[ThumbnailQueue] {} régens annulées",
          queue->pending->entries.size());
}

void register_thumbnail_queue_commands(cmd::Registry& r) {
  r.add("regenerate_photo_thumbnail", cmd::Mode::Sync, &cmd_regenerate_photo_thumbnail);
  r.add("cancel_thumbnail_generation", cmd::Mode::Sync, &cmd_cancel_thumbnail_generation);
}

}  // namespace zv::progressive_thumbnails
