// The engine thread: batches of messages, stale frames dropped per batch, and the handling of
// every message kind but the frame render itself.
#include <fmt/format.h>
#include <pthread.h>

#include "engine_images.h"
#include "engine_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::preview::engine {
namespace {

std::uint64_t ms_since(Clock::time_point t0) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Builds the new pane completely before touching the old one, so an unreadable proxy leaves the
// existing pane as it was. The reply carries dimensions only; the pixels are announced later by
// "preview-source-ready".
void on_set_source(EngineState& s, SetSourceMsg& m) {
  auto dims = image_dimensions(m.proxy_path);
  if (!dims) {
    (void)m.reply.send(fail(fmt::format("dimensions du proxy {}: {}", m.proxy_path, dims.error())));
    return;
  }
  Pane pane;
  pane.photo_id = m.photo_id;
  pane.proxy_path = m.proxy_path;
  pane.proxy_width = dims.value().first;
  pane.proxy_height = dims.value().second;
  pane.base_proxy_key = proxy_source_key(m.proxy_path);
  pane.proxy_key = pane.base_proxy_key;
  pane.orientation = m.orientation;
  // The pane can be drawn before its first adjustments arrive.
  pane.params = neutral_params();
  SourceInfo info{pane.proxy_width, pane.proxy_height, {}, {}, false};
  if (m.original_path && !m.original_path->empty()) {
    const std::string& orig = *m.original_path;
    auto odims = imaging::is_raw_extension(orig) ? imaging::raw_dimensions_via_sidecar(orig)
                                                 : image_dimensions(orig);
    // Unreadable dimensions of the original are not an error: the reply has null sizes, and
    // `original_useful` stays false, which keeps choose_tier on the proxy.
    if (odims) {
      auto [ow, oh] = odims.value();
      // EXIF orientations 5 to 8 turn the picture a quarter, so 6000 by 4000 is reported as 4000
      // by 6000.
      const bool swap = m.orientation >= 5 && m.orientation <= 8;
      info.original_width = swap ? oh : ow;
      info.original_height = swap ? ow : oh;
      info.original_useful = original_useful(ow, oh, pane.proxy_width, pane.proxy_height);
    }
    pane.original_path = orig;
    pane.colour_managed = imaging::has_embedded_icc_profile(m.proxy_path);
    // Orientation and colour handling are part of the key, because the same file decoded
    // differently gives different pixels.
    pane.base_original_key = original_source_key(orig, m.orientation, pane.colour_managed);
    pane.original_key = pane.base_original_key;
    pane.original_useful = info.original_useful;
  }

  // The old pane is taken out of the map first, since emplace does not replace an existing entry.
  std::optional<Pane> old;
  if (auto it = s.panes.find(m.pane); it != s.panes.end()) {
    old = std::move(it->second);
    s.panes.erase(it);
  }
  // The same photo keeps its edits when its files change. Another photo starts from neutral
  // parameters, without masks or healing.
  if (old && old->photo_id == pane.photo_id) {
    pane.params = old->params;
    pane.version = old->version;
    pane.heal_spots = old->heal_spots;
    pane.masks = old->masks;
    // Mask textures and the colour copy were made for one proxy. They are kept only if the new
    // base key equals the key the old pane was really using.
    if (pane.base_proxy_key == old->proxy_key) {
      pane.mask_textures = std::move(old->mask_textures);
      pane.colour_copy = std::move(old->colour_copy);
    }
  }
  // Read here because the next statement moves the pane away.
  const bool healed = !pane.heal_spots.empty();
  s.panes.emplace(m.pane, std::move(pane));
  // Released after the new pane is in the map, so that keys common to both are still seen as in
  // use.
  if (old) {
    release_source_if_unreferenced(s, old->proxy_key);
    if (old->original_path) release_source_if_unreferenced(s, old->original_key);
  }
  Pane& p = s.panes.at(m.pane);
  // The new pane still has its unhealed keys. refresh_pane_sources derives the healed ones and
  // starts the decode itself.
  if (healed) {
    refresh_pane_sources(s, m.pane);
  } else if (!s.sources.count(p.proxy_key) && !s.in_flight.count(p.proxy_key)) {
    spawn_decode_job(s, p.proxy_key, SourceTier::Proxy, p.proxy_path, 0, false, {});
  }
  evict_sources(s);
  (void)m.reply.send(std::move(info));
}

// Replaces the pane's parameters as a whole. An unknown pane or a lower version is ignored; an
// equal version is applied again.
void on_set_adjustments(EngineState& s, SetAdjustmentsMsg& m) {
  auto it = s.panes.find(m.pane);
  if (it == s.panes.end() || m.version < it->second.version || !m.params) return;
  const LegacyPreviewParams& p = *m.params;
  Pane& pane = it->second;
  // Missing tone or curve data is passed as JSON null.
  AllAdjustments block = assemble_adjustments(pack_preview_params(p), p.tone ? *p.tone : json(),
                                              p.tone_curves ? *p.tone_curves : json(), {});
  // Keeps the first 11 masks: a call with 14 loses the last three. `mask_count` is taken from the
  // kept list, so parameters, masks and later textures share the same indices.
  std::vector<LocalMask> kept(p.masks.begin(),
                              p.masks.begin() + std::min<std::size_t>(p.masks.size(), 11));
  for (std::size_t k = 0; k < kept.size(); ++k)
    block.mask_adjustments[k] = pack_mask_adjustments(kept[k]);
  block.mask_count = std::uint32_t(kept.size());
  pane.params = block;
  // Nothing is rasterised here. The next frame's reconcile_masks redraws the masks whose shape
  // changed.
  pane.masks = std::move(kept);
  pane.version = m.version;
  // Healing is applied while decoding, so a change of spots needs a new source, whereas other
  // edits need just a new render. The spots are stored first because the refresh reads them from
  // the pane.
  if (p.healing != pane.heal_spots) {
    pane.heal_spots = p.healing;
    refresh_pane_sources(s, m.pane);
  }
}

// Eviction comes after the erase, so it no longer finds the closed pane among the users of a
// source.
void on_close_pane(EngineState& s, const ClosePaneMsg& m) {
  s.panes.erase(m.pane);
  if (s.active_pane && *s.active_pane == m.pane) s.active_pane.reset();
  evict_sources(s);
}

// The ordered JSON type writes keys in the order of insertion, so the order of these lines is the
// order in the output.
std::string histogram_json(const PaneHistogram& h) {
  ordered_json j;
  j["blue"] = h.blue;
  j["green"] = h.green;
  j["luma"] = h.luma;
  j["red"] = h.red;
  j["totalPixels"] = h.total_pixels;
  return j.dump();
}

void on_histogram(EngineState& s, HistogramMsg& m) {
  auto it = s.panes.find(m.pane);
  // 404 covers both an unknown pane and one whose frames have not yet produced a histogram.
  if (it == s.panes.end() || !it->second.histogram) {
    m.responder(plain_text_reply(404, "pas d'histogramme"));
    return;
  }
  PreviewReply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  const std::string body = histogram_json(*it->second.histogram);
  r.body.assign(body.begin(), body.end());
  m.responder(std::move(r));
}

// Runs on the engine thread when a decode job reports back: upload, update the waiting panes,
// evict, then announce.
void on_source_decoded(EngineState& s, SourceDecodedMsg& m) {
  // Cleared whatever the outcome, otherwise the key would look in flight forever and could not be
  // decoded again.
  s.in_flight.erase(m.key);
  bool ok = false;
  // No pixels means the decode failed. `ok` then stays false and the panes are still told.
  if (m.pixels) {
    if (!ensure_processor(s)) return;
    auto up = upload_resident_source(*s.processor, *m.pixels, m.width, m.height);
    // Frees the decoded pixels right after the upload instead of when the message dies.
    m.pixels.reset();
    if (!up) {
      ZV_ERROR(kTarget, "[Engine] upload {} échoué: {}", m.key, up.error().message());
    } else {
      // The size is read before the texture is moved; the braces below evaluate left to right, so
      // source_bytes would otherwise read a moved-from object.
      const std::uint32_t w = up.value().width, h = up.value().height;
      s.sources[m.key] =
          EngineResidentSource{std::move(up).value(), Clock::now(), source_bytes(w, h)};
      ok = true;
    }
  }
  // Several panes may share one original, so each one using the key is updated, not just the one
  // that started the job. A failure stops choose_tier from asking again until the healing changes
  // the key or the source is set anew.
  if (m.is_original)
    for (auto& [name, p] : s.panes)
      if (p.original_path && p.original_key == m.key) {
        p.upgrade_pending = false;
        if (!ok) p.original_failed = true;
      }
  evict_sources(s);
  for (const auto& [name, p] : s.panes) {
    // A pane that changed its source during the decode no longer matches and gets no event.
    // `original_key` counts only when there is an original path.
    if (p.proxy_key != m.key && !(p.original_path && p.original_key == m.key)) continue;
    ordered_json ev;
    ev["kind"] = m.is_original ? "original" : "proxy";
    ev["ok"] = ok;
    ev["pane"] = name;
    (void)s.app.emit("preview-source-ready", ev);
  }
}

// Shifting by 20 turns bytes into whole mebibytes, rounded down: 1.5 shows as 1. The pool reads 0
// until the processor exists.
EngineStats stats_of(const EngineState& s) {
  EngineStats st;
  st.panes = s.panes.size();
  st.sources = s.sources.size();
  st.resident_mb = resident_bytes(s) >> 20;
  st.budget_mb = s.budget_bytes >> 20;
  st.pool_mb = s.processor ? s.processor->texture_pool().total_bytes() >> 20 : 0;
  st.frames = s.frames_rendered;
  st.stale = s.frames_stale;
  return st;
}

}  // namespace

// The body is the bare UTF-8 bytes, without a terminator.
PreviewReply plain_text_reply(std::uint16_t status, const std::string& message) {
  PreviewReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(message.begin(), message.end());
  return r;
}

ordered_json SourceInfo::to_json() const {
  ordered_json j;
  j["proxyWidth"] = proxy_width;
  j["proxyHeight"] = proxy_height;
  // Unknown sizes are written as null rather than left out, so the keys are present in every
  // answer.
  j["originalWidth"] = original_width ? ordered_json(*original_width) : ordered_json(nullptr);
  j["originalHeight"] = original_height ? ordered_json(*original_height) : ordered_json(nullptr);
  j["originalUseful"] = original_useful;
  return j;
}

ordered_json EngineStats::to_json() const {
  ordered_json j;
  j["panes"] = panes;
  j["sources"] = sources;
  j["residentMb"] = resident_mb;
  j["budgetMb"] = budget_mb;
  j["poolMb"] = pool_mb;
  j["frames"] = frames;
  j["stale"] = stale;
  return j;
}

// Identity matrices pass colours through unchanged, which makes this a usable block for a pane
// that has no adjustments yet.
AllAdjustments neutral_params() {
  AllAdjustments b;
  b.global.agx_pipe_to_rendering_matrix = gpu::Mat3x3::identity();
  b.global.agx_rendering_to_pipe_matrix = gpu::Mat3x3::identity();
  b.global.wb_matrix = gpu::Mat3x3::identity();
  b.mask_atlas_cols = 1;
  return b;
}

EngineState new_engine_state(host::App app, Sender<EngineMessage> sender) {
  EngineState s;
  s.app = std::move(app);
  s.sender = std::move(sender);
  s.budget_bytes = preview_vram_budget();
  return s;
}

// The device is set up when the first GPU work comes, not at the engine's start: a run that
// renders no preview pays neither its time nor the driver's threads and memory.
bool ensure_processor(EngineState& s) {
  // A failed creation is remembered, so later calls return false at once instead of trying and
  // logging again for every frame.
  if (!s.processor && !s.gpu_unavailable) {
    const auto t0 = Clock::now();
    s.processor = create_gpu_processor();
    if (s.processor) {
      ZV_INFO(kTarget, "[Engine] processeur GPU d'aperçu prêt en {} ms", ms_since(t0));
    } else {
      s.gpu_unavailable = true;
      ZV_ERROR(kTarget, "[Engine] GPU indisponible : le pipeline v2 ne peut pas rendre");
    }
  }
  return bool(s.processor);
}

Result<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::string& path) {
  return imaging::read_image_dimensions(path);
}

// Recomputes both keys from the unhealed base keys, so spots do not pile up from one change to the
// next. Only the proxy is decoded here; the original waits until choose_tier finds a zoomed,
// focused frame.
void refresh_pane_sources(EngineState& s, const std::string& name) {
  auto it = s.panes.find(name);
  if (it == s.panes.end()) return;
  Pane& p = it->second;
  std::vector<std::string> released;
  std::string key = healed_source_key(p.base_proxy_key, p.heal_spots);
  if (key != p.proxy_key) released.push_back(std::exchange(p.proxy_key, key));
  if (p.original_path) {
    std::string okey = healed_source_key(p.base_original_key, p.heal_spots);
    if (okey != p.original_key) {
      released.push_back(std::exchange(p.original_key, okey));
      // Both flags described the old key. Keeping them would block the decode of the new one.
      p.upgrade_pending = false;
      p.original_failed = false;
    }
  }
  // Done after both keys are replaced, so this pane no longer counts as a user of the old sources.
  for (const auto& k : released) release_source_if_unreferenced(s, k);
  if (!s.sources.count(p.proxy_key) && !s.in_flight.count(p.proxy_key))
    spawn_decode_job(s, p.proxy_key, SourceTier::Proxy, p.proxy_path, 0, false, p.heal_spots);
}

// Best effort: a declined path is dropped without an answer and loads later when a pane is opened
// on it.
void prefetch_source(EngineState& s, const std::string& path) {
  const std::string key = proxy_source_key(path);
  if (s.sources.count(key) || s.in_flight.count(key)) return;
  std::size_t proxies = 0;
  for (const auto& [k, original] : s.in_flight)
    if (!original) ++proxies;
  // Allows at most two proxy decodes at once, counting those started for panes, and needs resident
  // sources below three quarters of the budget: under 768 for a budget of 1024.
  if (proxies < 2 && resident_bytes(s) < (s.budget_bytes * 3) >> 2)
    spawn_decode_job(s, key, SourceTier::Proxy, path, 0, false, {});
}

// Dispatches by message type at compile time. A frame arriving this way gets 0 as the newest
// number, so only the pane's own `last_seq` can make it stale.
void handle_engine_command(EngineState& s, EngineMessage msg) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SetSourceMsg>)
          on_set_source(s, m);
        else if constexpr (std::is_same_v<M, SetAdjustmentsMsg>)
          on_set_adjustments(s, m);
        else if constexpr (std::is_same_v<M, SetActiveMsg>)
          s.active_pane = m.pane;
        else if constexpr (std::is_same_v<M, ClosePaneMsg>)
          on_close_pane(s, m);
        else if constexpr (std::is_same_v<M, HistogramMsg>)
          on_histogram(s, m);
        else if constexpr (std::is_same_v<M, SourceDecodedMsg>)
          on_source_decoded(s, m);
        else if constexpr (std::is_same_v<M, PrefetchMsg>)
          prefetch_source(s, m.proxy_path);
        else if constexpr (std::is_same_v<M, StatsMsg>)
          (void)m.reply.send(stats_of(s));
        else if constexpr (std::is_same_v<M, FrameMsg>)
          render_pane_frame(s, std::move(m), 0);
      },
      msg);
}

// Two passes: find the newest frame of each pane, then handle everything in order of arrival. With
// frames 4, 5 and 6 queued for one pane, 4 and 5 are answered 204 and 6 is rendered. Adjustments
// keep their place, so those queued before frame 6 are applied to it.
void handle_engine_batch(EngineState& s, std::vector<EngineMessage> batch) {
  std::unordered_map<std::string, std::uint64_t> newest;
  for (const auto& m : batch)
    if (const auto* f = std::get_if<FrameMsg>(&m)) {
      auto [it, added] = newest.emplace(f->pane, f->seq);
      if (!added && f->seq > it->second) it->second = f->seq;
    }
  for (auto& m : batch) {
    if (auto* f = std::get_if<FrameMsg>(&m)) {
      // Looked up before the call, because moving the message would empty the pane name used as
      // the key.
      const std::uint64_t n = newest[f->pane];
      render_pane_frame(s, std::move(*f), n);
    } else {
      handle_engine_command(s, std::move(m));
    }
  }
}

void run_preview_engine(Receiver<EngineMessage> rx, Sender<EngineMessage> tx, host::App app) {
  EngineState s = new_engine_state(std::move(app), std::move(tx));
  ZV_INFO(kTarget, "[Engine] moteur d'aperçu démarré (budget VRAM {} Mo)", s.budget_bytes >> 20);
  // Sleeps until a message comes, then takes whatever else is queued without waiting. Requests
  // that pile up during a slow render therefore land in one batch, where the outdated ones are
  // dropped. The loop ends when recv yields nothing.
  while (auto first = rx.recv()) {
    std::vector<EngineMessage> batch;
    batch.push_back(std::move(*first));
    while (auto more = rx.try_recv()) batch.push_back(std::move(*more));
    handle_engine_batch(s, std::move(batch));
  }
  ZV_INFO(kTarget, "[Engine] moteur d'aperçu arrêté");
}

}  // namespace zv::preview::engine
