// Decode jobs: one detached thread per job turns a proxy or an original into upright RGBA
// pixels, heals them, and posts the result on the engine's channel.
#include "zelvio/imaging/decode.h"

#include <pthread.h>

#include <cmath>
#include <thread>

#include "engine_images.h"
#include "engine_internal.h"
#include "zelvio/core/log.h"

namespace zv::preview::engine {

const char* tier_name(SourceTier t) { return t == SourceTier::Original ? "Original" : "Proxy"; }

Result<DecodedImage> decode_original_for_preview(const std::string& path, std::int32_t orientation,
                                                 std::uint64_t budget_bytes, bool colour_managed) {
  auto decoded =
      imaging::decode_image_rgba(path, std::uint32_t(orientation), nullptr, colour_managed);
  if (!decoded) return std::move(decoded).take_error();
  DecodedImage img{std::move(decoded.value().rgba), decoded.value().width, decoded.value().height};
  // The decoder's buffer may hold three bytes a pixel; its length tells, and the steps after this
  // need four.
  if (img.rgba.size() == std::size_t(img.width) * img.height * 3) img.rgba = rgb_to_rgba(img.rgba);
  const OriginalSizing size =
      original_preview_size(img.width, img.height, budget_bytes, hires_cap_megapixels());
  // A factor this near 1 is not worth a resample, so the decoded pixels go out unchanged.
  if (size.factor >= 0.999) return img;
  ZV_TRY(auto resized,
         resize_rgba_for_preview(img.rgba, img.width, img.height, size.width, size.height));
  ZV_INFO(kTarget, "[Engine] original {}x{} réduit à {}x{} (facteur {:.3f})", img.width, img.height,
          size.width, size.height, size.factor);
  return DecodedImage{std::move(resized), size.width, size.height};
}

// Runs on the job's own thread and touches no engine state. Success and failure both end in one
// message carrying the key; on failure its pixels stay unset. Orientation, budget and colour
// management matter only for an original.
void run_decode_job(DecodeJob job) {
  const auto t0 = Clock::now();
  Result<DecodedImage> r = job.tier == SourceTier::Original
                               ? decode_original_for_preview(job.path, job.orientation,
                                                             job.budget_bytes, job.colour_managed)
                               : load_proxy_rgba(job.path);
  SourceDecodedMsg out;
  out.key = std::move(job.key);
  out.is_original = job.tier == SourceTier::Original;
  if (r) {
    DecodedImage& img = r.value();
    // Healing follows any shrinking, so it works on the dimensions that are posted.
    heal_rgba(img.rgba, img.width, img.height, job.heal_spots);
    // The time covers decoding, resizing and healing, but not the wait for the thread to start.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ZV_INFO(kTarget, "[Pipeline] kind=decode source={} dims={}x{} t_ms={} path={}",
            tier_name(job.tier), img.width, img.height, ms, job.path);
    out.width = img.width;
    out.height = img.height;
    out.pixels = std::move(img.rgba);
  } else {
    ZV_WARN(kTarget, "[Engine] décodage {} échoué ({}): {}", tier_name(job.tier), job.path,
            r.error());
  }
  (void)job.sender.send(std::move(out));  // dropped when the engine is gone
}

// Call on the engine thread, as it writes to the state. The job takes copies of the path, budget
// and sender, so the detached thread needs nothing from the state later.
void spawn_decode_job(EngineState& s, const std::string& key, SourceTier tier,
                      const std::string& path, std::int32_t orientation, bool colour_managed,
                      std::vector<HealSpot> heal_spots) {
  // Marked before the thread starts; the value tells an original (true) from a proxy (false).
  s.in_flight[key] = tier == SourceTier::Original;
  DecodeJob job{
      key,     path, tier, orientation, colour_managed, std::move(heal_spots), s.budget_bytes,
      s.sender};
  try {
    // The lambda is mutable because the job is moved on out of its capture; std::thread throws
    // std::system_error when no thread can be started.
    std::thread t([job = std::move(job)]() mutable {
      name_this_thread("zelvio-preview-decode");
      run_decode_job(std::move(job));
    });
    t.detach();
  } catch (const std::system_error& e) {
    // Without a thread the key must not stay in flight: the engine hears of a failed decode.
    ZV_WARN(kTarget, "[Engine] décodage {} échoué ({}): {}", tier_name(tier), path, e.what());
    // The job may already have been moved from here, so the message is built from the parameters
    // and sent with the engine's own sender.
    SourceDecodedMsg failed;
    failed.key = key;
    failed.is_original = tier == SourceTier::Original;
    (void)s.sender.send(std::move(failed));
  }
}

}  // namespace zv::preview::engine
