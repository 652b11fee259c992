// generate_session_thumbnails_progressive: every photo of a session handed to the thumbnail
// queue, newest first; the thumbnails arrive later with "thumbnail-generated".
#include "geometry_common.h"
#include "zelvio/catalog/geometry/geometry_commands.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/gpu_state.h"

namespace zv::geometry {

using progressive_thumbnails::enqueue_thumbnail_regen;
using progressive_thumbnails::kThumbnailQueueLog;

namespace {

// The guard g lives only as long as this function. The ids are returned as a list of their own, so
// the caller emits events and queues photos without holding the guard.
Result<std::vector<std::string>> session_photo_ids(catalog::CatalogState& state,
                                                   const std::string& session_id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  return (*g)->conn.query_all("SELECT id FROM photos WHERE session_id = ? ORDER BY created_at DESC",
                              {session_id},
                              [](const sql::Row& r) { return r.get<std::string>(0); });
}

}  // namespace

// Looks up the ids, announces the total, then queues each photo. A session of 3 photos emits
// "thumbnail-progress" with 0 of 3 and makes three queue calls. An error comes only from the
// lookup, before any event is sent; the results of the emits are dropped.
Status generate_session_thumbnails_progressive(catalog::CatalogState& state, const host::App& app,
                                               const std::string& session_id) {
  ZV_INFO(kThumbnailQueueLog, "[Progressive Thumbnails] Démarrage génération pour session: {}",
          session_id);
  ZV_TRY(const auto ids, session_photo_ids(state, session_id));
  ZV_INFO(kThumbnailQueueLog, "[Progressive Thumbnails] {} photos à enqueuer", ids.size());
  ordered_json progress;
  progress["sessionId"] = session_id;
  progress["completed"] = 0;
  progress["total"] = ids.size();
  (void)app.emit("thumbnail-progress", progress);
  // With no photos nothing is queued, so the end is announced here with a count of 0, right after
  // a progress event of 0 of 0.
  if (ids.empty()) {
    ordered_json complete;
    complete["sessionId"] = session_id;
    complete["count"] = 0;
    (void)app.emit("thumbnail-generation-complete", complete);
    return {};
  }
  // Follows the query's order, so the newest photo is handed over first.
  for (const auto& id : ids) enqueue_thumbnail_regen(app, id);
  return {};
}

Result<json> cmd_generate_session_thumbnails_progressive(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto gpu_state = c.state<gpu::GpuState>("gpuState");  // taken as the page expects; unused
  (void)gpu_state;
  auto session_id = c.req<std::string>("sessionId");
  // Answers once the photos are queued, without waiting for a thumbnail.
  return cmd::answer(generate_session_thumbnails_progressive(*state, c.app(), session_id));
}

}  // namespace zv::geometry
