/*
 * Regenerates photo thumbnails from a queue, one job at a time. The worker thread takes a job,
 * runs run_regen on the blocking pool and waits, then clears the job's pending entry and emits an
 * event if a file came out. run_regen copies what it needs from the catalogue, lets go of the lock
 * for the render, and locks again to record the new file's name. The channel and the pending map
 * are shared with the queue object, and a job can be stopped through its cancel flag, which is
 * read between the steps.
 */
#include "zelvio/preview/thumbnail_worker/thumbnail_worker.h"

#include <thread>

#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_replay.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/host/runtime.h"
#include "zelvio/preview/thumbnail_commands/thumbnail_commands.h"

namespace zv::preview {

using progressive_thumbnails::ThumbnailJob;
namespace fs = std::filesystem;
using progressive_thumbnails::kThumbnailQueueLog;
using progressive_thumbnails::load_thumbnail_adjustments;
using progressive_thumbnails::load_thumbnail_transforms;
using progressive_thumbnails::PendingMap;
using progressive_thumbnails::ThumbnailChannel;
using progressive_thumbnails::ThumbnailQueue;
using progressive_thumbnails::ThumbnailTransforms;
using thumbnail_cache::is_plain_photo_id;
using thumbnail_cache::remove_other_current_thumbnails;
using thumbnail_cache::thumbnail_cache_dir;
using thumbnail_cache::write_current_thumbnail;

namespace {

// Serves as a marker as much as a message: the worker compares errors with it to tell a cancelled
// job from a failed one, so no real failure may use the same text.
constexpr const char* kCancelled = "cancelled";

// Everything the render needs from the catalogue, held by value so that the lock can be released
// before the GPU work begins.
struct Loaded {
  std::string proxy_path;
  std::uint32_t width = 0, height = 0;
  gpu::FrontendAdjustments adjustments;
  ThumbnailTransforms transforms;
};

// Reads the row, the adjustments and the transforms under one lock, so all of them describe the
// same moment of the photo's history. The lock ends with this function.
Result<Loaded> load_job(const host::App& app, const std::string& id) {
  auto state = app.try_state<catalog::CatalogState>();
  if (!state) return fail(catalog::kCatalogNotOpen);
  ZV_TRY(auto g, catalog::lock_open_catalog(*state));
  sql::Db& conn = (*g)->conn;
  // Dimensions missing from the row come back as 0 instead of failing the job.
  auto row = conn.query_row(
      "SELECT proxy_path, COALESCE(width, 0), COALESCE(height, 0) FROM photos WHERE id = ?", {id},
      [](const sql::Row& r) -> Result<Loaded> {
        Loaded l;
        ZV_TRY(l.proxy_path, r.get<std::string>(0));
        ZV_TRY(l.width, r.get<std::uint32_t>(1));
        ZV_TRY(l.height, r.get<std::uint32_t>(2));
        return l;
      });
  // A query that fails for another reason gets this same prefix; the text after it tells the cases
  // apart.
  if (!row) return fail("Photo introuvable: " + row.error());
  Loaded l = std::move(*row);
  // A row's path is not trusted: only a file inside the catalogue is ever read.
  if (!l.proxy_path.empty()) {
    // The resolved path replaces the stored one, so the later steps open exactly the file that was
    // checked.
    ZV_TRY(const fs::path p, catalog::resolve_inside_root((*g)->config.root_path, l.proxy_path));
    l.proxy_path = p.string();
  }
  l.adjustments = load_thumbnail_adjustments(conn, id);
  l.transforms = load_thumbnail_transforms(conn, id);
  return l;
}

// Takes the catalogue lock again, since the one from load_job is long gone. The catalogue may have
// been closed during the render, and that is then reported as an error.
Status record_thumbnail(const host::App& app, const std::string& id, const std::string& name) {
  auto state = app.try_state<catalog::CatalogState>();
  if (!state) return fail(catalog::kCatalogNotOpen);
  ZV_TRY(auto g, catalog::lock_open_catalog(*state));
  if (auto r = catalog::set_cached_thumbnail_path((*g)->conn, id, name); !r)
    return fail("Erreur UPDATE DB: " + r.error());
  return {};
}

// The path ends up in the event's JSON, and text that is not UTF-8 makes the writer throw. Trying
// it here turns that into an ordinary error.
bool valid_text(const std::string& s) {
  try {
    (void)json(s).dump();  // the strict writer refuses invalid UTF-8
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The arguments are taken by value because the thread is detached: its own copies keep the app
// handle, the channel and the map alive whatever the starter does. The loop ends when receive
// gives nothing, which is when the channel is closed.
void work(host::App app, std::shared_ptr<ThumbnailChannel> channel,
          std::shared_ptr<PendingMap> pending) {
  ZV_INFO(kThumbnailQueueLog, "[ThumbnailQueue] Worker démarré");
  while (auto job = channel->receive()) {
    // A job cancelled while still queued costs neither a trip to the pool nor an event.
    if (job->flags->cancel) {
      ZV_DEBUG(kThumbnailQueueLog, "[ThumbnailQueue] Job pour {} annulé avant pickup",
               job->photo_id);
      continue;
    }
    // Waiting on the result here is what keeps the jobs in sequence. It also keeps the captured
    // references valid, since job and app outlive the call.
    auto done = app.runtime().spawn_blocking([&app, &job] { return run_regen(app, *job); }).get();
    // There are two layers: the outer result says whether the pool ran the task, the inner one is
    // run_regen's own. A failure of either is handled as a failed job.
    Result<std::string> result = done ? std::move(*done) : Result<std::string>(fail(done.error()));
    {
      std::lock_guard g(pending->m);
      auto it = pending->entries.find(job->photo_id);
      // The entry is removed only if it still holds this job's flags. A newer job for the same
      // photo may have taken its place meanwhile, and erasing by id alone would lose track of it.
      if (it != pending->entries.end() && it->second.flags == job->flags)
        pending->entries.erase(it);
    }
    if (!result) {
      // A cancelled job is expected and logged at debug level; a real failure is a warning.
      // Neither emits the event, so listeners hear only of files that exist.
      if (result.error() == kCancelled)
        ZV_DEBUG(kThumbnailQueueLog, "[ThumbnailQueue] Job {} annulé en cours", job->photo_id);
      else
        ZV_WARN(kThumbnailQueueLog, "[ThumbnailQueue] Échec régen {}: {}", job->photo_id,
                result.error());
      continue;
    }
    ordered_json payload;
    payload["photoId"] = job->photo_id;
    payload["cachedThumbnailPath"] = *result;
    (void)app.emit("thumbnail-generated", payload);
  }
  ZV_INFO(kThumbnailQueueLog, "[ThumbnailQueue] Worker terminé (channel fermé)");
}

}  // namespace

// The thread gets the channel and the map but not the queue object, and it is never joined.
std::shared_ptr<ThumbnailQueue> start_thumbnail_queue(const host::App& app) {
  auto queue = std::make_shared<ThumbnailQueue>();
  std::thread(work, app, queue->channel, queue->pending).detach();
  return queue;
}

// The cancel flag is read at the start, after loading, before the render and after it. Nothing
// interrupts the render itself, so a cancel during it takes effect once it is over.
Result<std::string> run_regen(const host::App& app, const ThumbnailJob& job) {
  const std::string& id = job.photo_id;
  auto cancelled = [&] { return job.flags->cancel.load(); };
  if (cancelled()) return fail(kCancelled);
  // The id becomes part of a file name below: nothing is done for one that is not plain.
  if (!is_plain_photo_id(id)) return fail("Identifiant de photo invalide : " + id);
  ZV_TRY(Loaded l, load_job(app, id));
  if (cancelled()) return fail(kCancelled);
  ThumbnailTransforms t =
      scale_straighten_crop(std::move(l.transforms), l.proxy_path, l.width, l.height);
  double rotation = t.rotation;
  // Quarter turns are added to the fine angle: one turn with a rotation of 2.5 gives 92.5 degrees,
  // so the renderer deals with a single angle.
  if (t.orientation_quarter_turns != 0) rotation += 90.0 * t.orientation_quarter_turns;
  ZV_INFO(kThumbnailQueueLog,
          "[run_regen] photo={} transforms: rotation={}, flip_h={}, "
          "flip_v={}, crop={}",
          id, rotation, t.flip_h, t.flip_v, t.crop ? t.crop->to_string() : std::string("None"));
  if (cancelled()) return fail(kCancelled);
  auto gpu_state = app.try_state<gpu::GpuState>();
  if (!gpu_state) return fail("GpuState non enregistré");
  // Goes through the cache, so a job that is not forced may be answered by a stored thumbnail
  // without any GPU work.
  auto bytes =
      generate_cached_gpu_thumbnail(app, id, l.proxy_path, rotation, t.flip_h, t.flip_v, t.crop,
                                    l.adjustments, kQueueThumbSize, job.force, *gpu_state);
  // Set before the result is examined, so it is also true after a failed render.
  job.flags->rendered = true;
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->empty()) return fail("Thumbnail vide généré");
  // The last chance to cancel. From here on the file and the row are changed, and the job runs to
  // its end so that the two agree.
  if (cancelled()) return fail(kCancelled);
  auto dir = thumbnail_cache_dir(app);
  if (!dir) return fail("Erreur cache dir: " + dir.error());
  auto file = write_current_thumbnail(*dir, id, *bytes);
  if (!file) return fail("Erreur écriture thumbnail: " + file.error());
  const std::string name = file->filename().string();
  const std::string path = file->string();
  if (!valid_text(path)) return fail("Chemin invalide");
  // Recorded before the older files are removed. If the update fails, the function returns here
  // and the file the row still names has not been deleted.
  ZV_TRY_VOID(record_thumbnail(app, id, name));
  remove_other_current_thumbnails(*dir, id, name);
  ZV_INFO(kThumbnailQueueLog, "[run_regen] OK photo={} basename={}", id, name);
  return path;
}

}  // namespace zv::preview
