// The thumbnail queue's worker: one thread for the life of the process, each job run on the
// blocking pool and waited for, so jobs run one at a time in the order queued.
#pragma once

#include <memory>
#include <string>

#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::preview {

inline constexpr std::uint32_t kQueueThumbSize = 400;

// Creates the queue and starts its worker; setup registers the queue as shared state.
std::shared_ptr<progressive_thumbnails::ThumbnailQueue> start_thumbnail_queue(const host::App& app);

// One job: the photo's thumbnail rendered again at its history cursor, written as its current
// thumbnail and recorded in its row. Answers the file's absolute path, "cancelled" when the
// job's flag was set at one of its checks, or a French message.
Result<std::string> run_regen(const host::App& app,
                              const progressive_thumbnails::ThumbnailJob& job);

}  // namespace zv::preview
