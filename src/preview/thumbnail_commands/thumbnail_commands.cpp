/*
 * Answers three page commands: a thumbnail rendered afresh, one served through the cache, and the
 * storing of one the page made itself. The two rendering commands read the same arguments and end
 * in generate_gpu_thumbnail, which the cached one reaches only when its key is not found or a new
 * render is forced. Saving needs no GPU: the file is written first, and its name then goes into
 * the photo's catalogue row under the catalogue lock. The GPU and catalogue states belong to the
 * app and are fetched for each call.
 */
#include "zelvio/preview/thumbnail_commands/thumbnail_commands.h"

#include <chrono>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/gpu/model/command_args.h"
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

namespace zv::preview {

using gpu::FrontendAdjustments;
using gpu::GpuState;
using gpu::parse_frontend_adjustments;
using gpu::write_frontend_adjustments;
namespace {

constexpr const char* kTarget = thumbnail_cache::kThumbnailCacheLog;

// Uses the steady clock, so a change of the system time cannot yield a negative or huge duration.
// The cast drops the fraction: 1.9 ms is logged as 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

// What both rendering commands take from the page. A missing crop means the whole photo, which is
// why it alone is optional.
struct ThumbnailArgs {
  std::string proxy_path;
  double rotation = 0;
  bool flip_h = false, flip_v = false;
  std::optional<geometry_model::CropData> crop;
  FrontendAdjustments adjustments;
  std::uint32_t thumb_size = 0;
};

// Both rendering commands read through here, so a new argument reaches both at once. The
// adjustments are parsed from the context itself, not from one named argument like the others.
ThumbnailArgs read_thumbnail_args(cmd::Ctx& c) {
  ThumbnailArgs a;
  a.proxy_path = c.req<std::string>("proxyPath");
  a.rotation = c.req<double>("rotation");
  a.flip_h = c.req<bool>("flipH");
  a.flip_v = c.req<bool>("flipV");
  a.crop = c.opt<geometry_model::CropData>("crop");
  a.adjustments = parse_frontend_adjustments(c);
  a.thumb_size = c.req<std::uint32_t>("thumbSize");
  return a;
}

// Goes straight to the renderer: the cache is neither consulted nor filled, so every call costs a
// render.
Result<json> from_proxy_gpu_cmd(cmd::Ctx& c) {
  auto gpu = c.state<GpuState>("gpu_state");
  ThumbnailArgs a = read_thumbnail_args(c);
  return cmd::answer(generate_gpu_thumbnail(a.proxy_path, a.adjustments, a.crop, *gpu, a.rotation,
                                            a.thumb_size, a.flip_h, a.flip_v));
}

Result<json> cached_cmd(cmd::Ctx& c) {
  auto gpu = c.state<GpuState>("gpu_state");
  auto photo = c.req<std::string>("photoId");
  ThumbnailArgs a = read_thumbnail_args(c);
  auto force = c.req<bool>("forceRegen");
  return cmd::answer(generate_cached_gpu_thumbnail(c.app(), photo, a.proxy_path, a.rotation,
                                                   a.flip_h, a.flip_v, a.crop, a.adjustments,
                                                   a.thumb_size, force, *gpu));
}

// Makes the page's bytes the photo's current thumbnail and answers the full path of the file. Each
// failure gets its own prefix, so the message tells whether the directory, the file or the
// database was at fault.
Result<std::string> save_edited_thumbnail(const host::App& app, catalog::CatalogState& state,
                                          const std::string& photo_id,
                                          const std::vector<std::uint8_t>& bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  ZV_INFO(kTarget, "[Thumbnail Cache] Sauvegarde thumbnail édité - photo: {}", photo_id);
  // The id becomes a file name: nothing is written or deleted for anything but a plain name.
  if (!thumbnail_cache::is_plain_photo_id(photo_id))
    return fail("Identifiant de photo invalide : " + photo_id);
  auto dir = thumbnail_cache::thumbnail_cache_dir(app);
  if (!dir) return fail("Erreur cache dir: " + dir.error());
  auto written = thumbnail_cache::write_current_thumbnail(dir.value(), photo_id, bytes);
  if (!written) return fail("Erreur écriture fichier: " + written.error());
  const std::filesystem::path& path = written.value();
  // The row receives the bare file name and the caller the full path, so the catalogue does not
  // depend on where the cache directory lies.
  const std::string name = path.filename().string();
  thumbnail_cache::remove_other_current_thumbnails(dir.value(), photo_id, name);
  ZV_INFO(kTarget, "[Thumbnail Cache] Fichier sauvegardé: {} ({} bytes)", path.string(),
          bytes.size());
  const std::string full = path.string();
  // Locked only now, after the file work, so that slow disk writes do not hold up other users of
  // the catalogue.
  ZV_TRY(auto guard, state.inner.lock());
  // The state exists even with no catalogue open; the pointer inside is then empty and must be
  // tested before the connection is used.
  if (!*guard) return fail(catalog::kCatalogNotOpen);
  if (auto updated = catalog::set_cached_thumbnail_path((*guard)->conn, photo_id, name); !updated)
    return fail("Erreur UPDATE DB: " + updated.error());
  ZV_INFO(kTarget, "[Thumbnail Cache] DB mise à jour - photo: {} - basename: {} ({}ms)", photo_id,
          name, ms_since(t0));
  return full;
}

Result<json> save_edited_cmd(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto photo = c.req<std::string>("photoId");
  auto bytes = c.req<std::vector<std::uint8_t>>("thumbnailBytes");
  return cmd::answer(save_edited_thumbnail(c.app(), *state, photo, bytes));
}

}  // namespace

// The lookup and the store use one directory and one key, both worked out before anything else.
// The GPU state is merely passed on, so it is not touched on the path that finds an entry.
Result<std::vector<std::uint8_t>> generate_cached_gpu_thumbnail(
    const host::App& app, const std::string& photo_id, const std::string& proxy_path,
    double rotation, bool flip_h, bool flip_v, const std::optional<geometry_model::CropData>& crop,
    const FrontendAdjustments& adjustments, std::uint32_t thumb_size, bool force, GpuState& gpu) {
  const auto t0 = std::chrono::steady_clock::now();
  auto dir = thumbnail_cache::thumbnail_cache_dir(app);
  if (!dir) return fail("Erreur cache dir: " + dir.error());
  // The key is built from the parsed adjustments written back to text, not from the page's own
  // JSON. The writer's form is thus the one that decides whether two requests are the same.
  const std::string adjustments_text = write_frontend_adjustments(adjustments);
  // Whatever can change the picture has to be part of this key. An input that reaches the renderer
  // below but not the key would let a lookup return a thumbnail rendered with other settings.
  const std::string key = thumbnail_cache::thumbnail_cache_key(
      photo_id, std::filesystem::path(proxy_path), adjustments_text,
      thumbnail_cache::thumbnail_transform_text(rotation, flip_h, flip_v, crop), thumb_size);
  // Forcing skips the lookup alone. The key stays the same, so the write further down replaces the
  // entry that was there.
  if (force) {
    ZV_INFO(kTarget, "[Thumbnail Cache] FORCE REGEN - photo: {} - Bypass cache + écrasement",
            photo_id);
  } else if (auto hit = thumbnail_cache::thumbnail_cache_read(dir.value(), key)) {
    ZV_DEBUG(kTarget, "[Thumbnail Cache] HIT - photo: {} ({}ms)", photo_id, ms_since(t0));
    return std::move(*hit);
  } else {
    ZV_DEBUG(kTarget, "[Thumbnail Cache] MISS - photo: {} - Génération GPU...", photo_id);
  }
  // A failed render returns here, before the write, so an error never leaves an entry in the
  // cache.
  ZV_TRY(auto bytes, generate_gpu_thumbnail(proxy_path, adjustments, crop, gpu, rotation,
                                            thumb_size, flip_h, flip_v));
  if (auto w = thumbnail_cache::thumbnail_cache_write(dir.value(), key, bytes); !w)
    return fail("Erreur sauvegarde cache: " + w.error());
  ZV_DEBUG(kTarget, "[Thumbnail Cache] Généré et mis en cache - photo: {} ({}ms)", photo_id,
           ms_since(t0));
  return bytes;
}

// These names are what callers invoke, so renaming one breaks them. The handlers are plain
// functions that fetch their state from the context, so registration does not need that state.
void register_thumbnail_commands(cmd::Registry& r) {
  r.add("generate_thumbnail_from_proxy_gpu", cmd::Mode::Async, &from_proxy_gpu_cmd);
  r.add("generate_thumbnail_cached", cmd::Mode::Async, &cached_cmd);
  r.add("save_edited_thumbnail", cmd::Mode::Async, &save_edited_cmd);
}

}  // namespace zv::preview
