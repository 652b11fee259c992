// Rendering one frame of a pane: stale requests, the mask rasters, the choice of the proxy or
// the original, the GPU render and the answer's headers.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "engine_images.h"
#include "engine_internal.h"
#include "zelvio/core/log.h"

namespace zv::preview::engine {
namespace {

// Whole milliseconds, truncated: 1.9 ms gives 1.
std::uint64_t ms_since(Clock::time_point t0) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A dropped frame is still answered, as 204 with no body. The sequence number lets the caller
// match the answer to its request.
PreviewReply stale_reply(std::uint64_t seq) {
  PreviewReply r;
  r.status = 204;
  r.headers.emplace_back("X-Frame-Seq", std::to_string(seq));
  return r;
}

// A mask of another kind also counts once one of its strokes has a tolerance above zero. The
// result decides whether rasterising is given the photo's pixels.
bool is_colour_mask(const LocalMask& m) {
  if (m.kind == MaskKind::color) return true;
  for (const auto& s : m.strokes)
    if (s.tolerance > 0) return true;
  return false;
}

// The negated test sends NaN as well as anything that rounds below 1 to a side of 1. The upper
// test is needed because converting an out-of-range float to an integer is undefined. The literal
// itself rounds to 2^32 as a float, so values from there up are clamped.
std::uint32_t round_side(float v) {
  const float r = std::round(v);
  if (!(r >= 1.0f)) return 1;
  if (r >= 4294967295.0f) return 4294967295u;
  return std::uint32_t(r);
}

// On failure `colour_copy` stays empty and the caller rasterises without pixels. The copy has the
// mask rasters' size, so both are indexed alike.
void load_colour_copy(Pane& pane, std::uint32_t w, std::uint32_t h) {
  auto img = load_proxy_rgba(pane.proxy_path);
  if (!img) {
    ZV_WARN(kTarget, "[Engine] masque couleur : proxy illisible ({})", img.error());
    return;
  }
  const DecodedImage& d = img.value();
  // Four bytes per pixel: 100 by 50 needs 20000. Widening the width first keeps the product out of
  // 32-bit arithmetic.
  if (d.rgba.size() < std::size_t(d.width) * d.height * 4) return;
  auto resized = resize_rgba_triangle(d.rgba, d.width, d.height, w, h);
  if (!resized) {
    ZV_WARN(kTarget, "[Engine] masque couleur : proxy illisible ({})", resized.error());
    return;
  }
  pane.colour_copy = std::move(resized).value();
}

// Brings `mask_textures` into step with `masks`, index by index, and uploads again just the
// entries whose signature changed. It needs a live processor, which the caller checks.
void reconcile_masks(EngineState& s, Pane& pane) {
  const std::size_t n = pane.masks.size();
  if (n == 0) {
    pane.mask_textures.clear();
    return;
  }
  const auto [w, h] = mask_raster_size(pane.proxy_width, pane.proxy_height);
  if (pane.mask_textures.size() > n) pane.mask_textures.resize(n);
  // The raster size is mixed into each signature, width in the high 32 bits, so an unchanged shape
  // is drawn again when the proxy's dimensions give another raster size.
  const std::uint64_t size_bits = (std::uint64_t(w) << 32) | h;
  for (std::size_t k = 0; k < n; ++k) {
    const LocalMask& mask = pane.masks[k];
    const std::uint64_t sig = mask_shape_signature(mask) ^ size_bits;
    if (k < pane.mask_textures.size() && pane.mask_textures[k].signature == sig) continue;
    const auto t0 = Clock::now();
    const bool colour = is_colour_mask(mask);
    if (colour && !pane.colour_copy) load_colour_copy(pane, w, h);
    const auto plane =
        rasterize_mask(mask, w, h, colour && pane.colour_copy ? &*pane.colour_copy : nullptr);
    auto tex = upload_mask_texture(*s.processor, plane, w, h);
    if (!tex) {
      ZV_ERROR(kTarget, "[Engine] masque {} non envoyé au GPU : {}", k, tex.error());
      // Masks before k are in place, so the count is cut to k: if mask 2 fails, masks 0 and 1
      // still apply. render_pane_frame copies the parameters after this call and therefore sees
      // the lowered count.
      if (pane.params.mask_count > k) pane.params.mask_count = std::uint32_t(k);
      return;
    }
    MaskRasterEntry entry{sig, std::move(tex).value()};
    if (k < pane.mask_textures.size())
      pane.mask_textures[k] = std::move(entry);
    else
      pane.mask_textures.push_back(std::move(entry));
    ZV_INFO(kTarget, "[Engine] masque {} {}x{} t_ms={}", k, w, h, ms_since(t0));
  }
}

// `scale` is the number of chosen-source pixels per proxy pixel. Requests arrive in proxy
// coordinates, so it stays 1 for the proxy.
struct TierChoice {
  std::string key;
  const char* kind = "proxy";
  float scale = 1.0f;
  bool upgrade_pending = false;
};

// Falls back to the proxy unless the original is wanted and already resident. If it is wanted but
// absent, this starts its decode and still answers with the proxy, so the frame does not wait.
TierChoice choose_tier(EngineState& s, const std::string& name, Pane& pane, const FrameMsg& f) {
  TierChoice c{pane.proxy_key};
  // Fewer proxy pixels than output pixels means the proxy would be enlarged: 900 into 1000 gives
  // 0.9 and counts as zoomed, 960 into 1000 does not. The caller has already refused a zero `ow`.
  const bool zoomed = f.sw / float(f.ow) < 0.95f;
  // A lone pane counts as focused even when no active pane was set.
  const bool focused = s.panes.size() <= 1 || (s.active_pane && *s.active_pane == name);
  if (f.tier_proxy || !zoomed || !focused) return c;
  if (!pane.original_path || !pane.original_useful || pane.original_failed) return c;
  if (auto it = s.sources.find(pane.original_key); it != s.sources.end()) {
    c.key = pane.original_key;
    c.kind = "original";
    // A 6000-pixel original over a 2000-pixel proxy gives 3.
    c.scale = float(it->second.texture.width) / float(pane.proxy_width);
    return c;
  }
  c.upgrade_pending = true;
  // The frame reports a pending upgrade either way, but a second job is not started for this pane
  // or for another pane sharing the key.
  if (pane.upgrade_pending || s.in_flight.count(pane.original_key)) return c;
  pane.upgrade_pending = true;
  spawn_decode_job(s, pane.original_key, SourceTier::Original, *pane.original_path,
                   pane.orientation, pane.colour_managed, pane.heal_spots);
  return c;
}

PaneHistogram to_pane_histogram(const gpu::GpuHistogram& h) {
  PaneHistogram p;
  p.luma.assign(h.luma.begin(), h.luma.end());
  p.red.assign(h.red.begin(), h.red.end());
  p.green.assign(h.green.begin(), h.green.end());
  p.blue.assign(h.blue.begin(), h.blue.end());
  p.total_pixels = h.total;
  return p;
}

}  // namespace

// Without a precision, to_chars writes the shortest digits that read back as the same float, and
// ignores the locale. Even the smallest floats in fixed notation fit in 64 characters.
std::string format_src_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Fits the longer side into 2048 and does not enlarge: 3000 by 2000 becomes 2048 by 1365, and 800
// by 600 stays as it is. The 1 in the maximum prevents a division by zero.
std::pair<std::uint32_t, std::uint32_t> mask_raster_size(std::uint32_t pw, std::uint32_t ph) {
  const std::uint32_t m = std::max({pw, ph, 1u});
  const float f = std::min(2048.0f / float(m), 1.0f);
  return {round_side(float(pw) * f), round_side(float(ph) * f)};
}

// Each path answers the responder exactly once. Passing 0 as `newest_seq` turns off the batch's
// stale test, since no unsigned sequence is below it.
void render_pane_frame(EngineState& s, FrameMsg f, std::uint64_t newest_seq) {
  if (f.seq < newest_seq) {
    ++s.frames_stale;
    f.responder(stale_reply(f.seq));
    return;
  }
  const auto t0 = Clock::now();
  // Written as negated comparisons so that a NaN width or height is refused too.
  if (f.ow == 0 || f.oh == 0 || !(f.sw > 0) || !(f.sh > 0)) {
    f.responder(plain_text_reply(400, "région ou sortie vide"));
    return;
  }
  auto pit = s.panes.find(f.pane);
  // Skipped while there is no processor. on_source_decoded creates one before uploading a source,
  // so a frame that finds its source has had its masks reconciled.
  if (s.processor && pit != s.panes.end()) reconcile_masks(s, pit->second);
  if (pit == s.panes.end()) {
    f.responder(plain_text_reply(404, "panneau inconnu " + f.pane));
    return;
  }
  Pane& pane = pit->second;
  // Catches frames overtaken in an earlier batch. An equal number passes, so the same frame may be
  // asked for again.
  if (f.seq < pane.last_seq) {
    ++s.frames_stale;
    f.responder(stale_reply(f.seq));
    return;
  }
  // Copied after the masks are reconciled, because that step may lower `mask_count`.
  const AllAdjustments params = pane.params;
  const std::uint64_t version = pane.version;
  const TierChoice tier = choose_tier(s, f.pane, pane, f);
  if (!ensure_processor(s)) {
    f.responder(plain_text_reply(503, "GPU indisponible"));
    return;
  }
  auto sit = s.sources.find(tier.key);
  // choose_tier names the original only when it is resident, so what is missing here is the proxy.
  // 202 tells the caller to ask again, which it can do on the "preview-source-ready" event.
  if (sit == s.sources.end()) {
    PreviewReply r;
    r.status = 202;
    r.headers.emplace_back("X-Frame-Seq", std::to_string(f.seq));
    r.headers.emplace_back("X-Upgrade-Pending", "1");
    f.responder(std::move(r));
    return;
  }
  std::vector<VkImageView> views;
  for (const auto& m : pane.mask_textures) views.push_back(m.texture.view);
  // The region moves into the chosen source's pixels while the output size stays: at scale 3, x =
  // 100 becomes 300.
  RegionRequest req{f.sx * tier.scale,
                    f.sy * tier.scale,
                    f.sw * tier.scale,
                    f.sh * tier.scale,
                    f.ow,
                    f.oh,
                    f.hist};
  auto out = render_region(*s.processor, sit->second.texture, req, params, views);
  sit->second.last_use = Clock::now();
  if (!out) {
    const GpuError& e = out.error();
    if (e.kind == GpuError::Kind::OutOfMemory) {
      ZV_ERROR(kTarget, "[Engine] OOM frame {}: {}", f.pane, e.text);
      // Emptying the pool gives memory back for later frames. This one is not retried.
      trim_texture_pool(s.processor->texture_pool(), 0);
      f.responder(plain_text_reply(507, "OOM GPU: " + e.text));
    } else {
      f.responder(plain_text_reply(500, "rendu: " + e.message()));
    }
    return;
  }
  RegionOutput& o = out.value();
  // Advanced only after a successful render, so a failed frame does not make others stale.
  pane.last_seq = f.seq;
  // A frame without a histogram leaves the previous one in place for on_histogram to serve.
  if (o.histogram) pane.histogram = to_pane_histogram(*o.histogram);
  ++s.frames_rendered;
  const std::uint64_t ms = ms_since(t0);
  // Takes out the factor applied to the request, so the reported scale refers to the proxy
  // whichever source was used.
  const float proxy_scale = o.scale / tier.scale;
  ZV_DEBUG(kTarget,
           "[Pipeline] kind=frame pane={} seq={} src={},{},{},{} out={}x{} source={} "
           "scale={:.3f} t_ms={} pending={}",
           f.pane, f.seq, f.sx, f.sy, f.sw, f.sh, o.width, o.height, tier.kind, proxy_scale, ms,
           tier.upgrade_pending);
  PreviewReply r;
  r.status = 200;
  auto& h = r.headers;
  h.emplace_back("Content-Type", "application/octet-stream");
  h.emplace_back("X-Frame-Seq", std::to_string(f.seq));
  h.emplace_back("X-Src-Rect", format_src_float(f.sx) + "," + format_src_float(f.sy) + "," +
                                   format_src_float(f.sw) + "," + format_src_float(f.sh));
  h.emplace_back("X-Out", fmt::format("{},{}", o.width, o.height));
  h.emplace_back("X-Source-Kind", tier.kind);
  h.emplace_back("X-Source-Scale", fmt::format("{:.5f}", proxy_scale));
  h.emplace_back("X-Proxy-Dims", fmt::format("{},{}", pane.proxy_width, pane.proxy_height));
  h.emplace_back("X-Upgrade-Pending", tier.upgrade_pending ? "1" : "0");
  h.emplace_back("X-Version", std::to_string(version));
  h.emplace_back("X-Render-Ms", std::to_string(ms));
  h.emplace_back("X-Mip", std::to_string(o.mip_level));
  h.emplace_back("X-Apron", std::to_string(o.apron));
  r.body = std::move(o.pixels);
  f.responder(std::move(r));
}

}  // namespace zv::preview::engine
