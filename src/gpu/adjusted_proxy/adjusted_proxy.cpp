// The adjusted render of a photo: decode, turn upright, the GPU's share of the adjustments when a
// GPU is usable, the CPU steps always, then the proxy and the thumbnail from its pixels.
#include "zelvio/gpu/adjusted_proxy/adjusted_proxy.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "adjusted_proxy_detail.h"
#include "zelvio/core/time.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/raw_client.h"
#include "zelvio/imaging/resample.h"

namespace zv::gpu {
namespace {

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point t0) { return format_duration_debug(Clock::now() - t0); }

bool moved(float v, float neutral) { return std::fabs(v - neutral) > 0.01f; }

// The point curves of the block are on the shader's 0..255 scale, like every other packer's.
void identity_curve(gpu::Point (&points)[16], std::uint32_t& count) {
  points[0] = {};
  points[1] = {};
  points[1].x = 255;
  points[1].y = 255;
  count = 2;
}

}  // namespace

namespace detail {

bool has_adjustments(const ProxyAdjustments& a) {
  for (float v : {a.brightness, a.contrast, a.saturation, a.highlights, a.shadows, a.temperature,
                  a.tint, a.vibrance, a.exposure, a.vignette_amount})
    if (moved(v, 0)) return true;
  return moved(a.gamma, 1) || a.grain_amount > 0.01f ||
         (a.curves && !curves_are_identity(*a.curves));
}

gpu::AllAdjustments gpu_block(const ProxyAdjustments& a) {
  gpu::AllAdjustments block{};
  gpu::GlobalAdjustments& g = block.global;
  // Brightness, contrast, saturation, highlights, shadows and the curves stay neutral here: the
  // CPU steps apply them after the GPU, so that both roads mean the same by them.
  g.exposure = a.exposure * 0.25f;
  g.vibrance = a.vibrance / 100.0f;
  g.whites = a.white_point / 100.0f;
  g.blacks = a.black_point / 100.0f;
  g.temperature = a.temperature / 50.0f;
  g.tint = a.tint / 50.0f;
  g.vignette_amount = a.vignette_amount / 100.0f;
  g.vignette_midpoint = a.vignette_size / 100.0f;
  g.vignette_roundness = a.vignette_roundness / 100.0f;
  g.vignette_feather = a.vignette_feather / 100.0f;
  g.grain_amount = a.grain_amount / 100.0f;
  g.grain_size = std::fmax(a.grain_size / 100.0f * 5.0f, 1.0f);
  g.grain_roughness = 0.5f;
  g.negative_red_balance = g.negative_green_balance = g.negative_blue_balance = 1.0f;
  g.agx_pipe_to_rendering_matrix = gpu::Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = gpu::Mat3x3::identity();
  g.wb_matrix = gpu::Mat3x3::identity();
  identity_curve(g.luma_curve, g.luma_curve_count);
  identity_curve(g.red_curve, g.red_curve_count);
  identity_curve(g.green_curve, g.green_curve_count);
  identity_curve(g.blue_curve, g.blue_curve_count);
  g.curves_mode = 0;
  block.mask_atlas_cols = 1;
  return block;
}

bool run_gpu_stage(imaging::RgbImage& image, const gpu::AllAdjustments& block,
                   const GpuRender& render) {
  const double mp = double(image.width) * image.height / 1'000'000.0;
  fmt::print("[GPU] Processeur initialisé, traitement {}x{} ({:.1f} MP)\n", image.width,
             image.height, mp);
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> out;
  try {
    auto r = render(image.rgb, image.width, image.height, block);
    if (!r) {
      fmt::print("[GPU] Erreur: {}, fallback CPU\n", r.error().message());
      return false;
    }
    out = std::move(r).value().pixels;
  } catch (...) {
    // A driver failure may unwind out of the render; it must not end the command.
    fmt::print("[GPU] Panic attrapé, fallback CPU (driver instable?)\n");
    return false;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("[GPU] Traitement réussi: {} ({:.1f} MP/s)\n", since(t0), mp / secs);
  if (out.size() != image.rgb.size()) {
    fmt::print("[GPU] Taille résultat incorrecte: {} vs {}\n", out.size(), image.rgb.size());
    return false;
  }
  image.rgb = std::move(out);
  return true;
}

}  // namespace detail

namespace {

// The GPU's share on a processor made for this render and released with it; false whenever the
// pixels were left as they were.
bool render_on_gpu(imaging::RgbImage& image, const ProxyAdjustments& a) {
  try {
    auto processor = gpu::create_gpu_processor();
    if (!processor) {
      fmt::print("[GPU] Non disponible, fallback CPU\n");
      return false;
    }
    return detail::run_gpu_stage(image, detail::gpu_block(a),
                                 [&](std::span<const std::uint8_t> px, std::uint32_t w,
                                     std::uint32_t h, const gpu::AllAdjustments& block) {
                                   return gpu::process(*processor, px, w, h, block, false, {},
                                                       nullptr);
                                 });
  } catch (...) {
    fmt::print("[GPU] Panic attrapé, fallback CPU (driver instable?)\n");
    return false;
  }
}

}  // namespace

bool detail::render_adjustments(imaging::RgbImage& image, const ProxyAdjustments& a,
                                AdjustedRenderDevice device, Clock::time_point decoded_at) {
  bool gpu_used = false;
  if (!has_adjustments(a)) {
    fmt::print("[GPU] Aucun ajustement à appliquer, skip\n");
  } else if (device == AdjustedRenderDevice::GpuWhenUsable) {
    gpu_used = render_on_gpu(image, a);
  }
  // Always, after the GPU: these values have no place in the GPU's block.
  apply_cpu_adjustments(image.rgb, image.width, image.height, a, decoded_at);
  return gpu_used;
}

Result<AdjustedProxy> generate_adjusted_proxy(const std::filesystem::path& source,
                                              const std::filesystem::path& proxy_path,
                                              const std::filesystem::path& thumb_path,
                                              const ProxyAdjustments& adjustments,
                                              std::uint32_t orientation, std::uint32_t proxy_max,
                                              std::uint32_t thumb_max, std::uint8_t quality,
                                              AdjustedRenderDevice device) {
  const auto t0 = Clock::now();
  ZV_TRY(imaging::RgbImage img, imaging::decode_source_image(source, nullptr, true));
  // RAW pixels come from the decoder program as stored and are turned like the import's proxy;
  // HEIF pixels come out of the decoder already upright.
  img = imaging::apply_orientation(std::move(img),
                                   imaging::is_heif_extension(source) ? 1 : orientation);
  fmt::print("[ImageProcessing] Décodage {}x{}: {}\n", img.width, img.height, since(t0));
  const auto decoded_at = Clock::now();

  const bool gpu_used = detail::render_adjustments(img, adjustments, device, decoded_at);

  const auto t_proxy = Clock::now();
  const auto [pw, ph] = imaging::fit_within(img.width, img.height, proxy_max);
  const imaging::ResizeFilter filter = imaging::is_raw_extension(source)
                                           ? imaging::ResizeFilter::Lanczos3
                                           : imaging::ResizeFilter::CatmullRom;
  ZV_TRY(auto proxy, imaging::resize_rgb8(img.rgb, img.width, img.height, pw, ph, filter));
  img.rgb = {};  // the full-size pixels are not needed any more
  ZV_TRY(auto proxy_jpeg, imaging::encode_jpeg(proxy, pw, ph, quality));
  ZV_TRY_VOID(imaging::write_file_bytes(proxy_path, proxy_jpeg));
  fmt::print("[ImageProcessing] Proxy {}x{}: {}\n", pw, ph, since(t_proxy));

  const auto t_thumb = Clock::now();
  const auto [tw, th] = imaging::fit_within(pw, ph, thumb_max);
  ZV_TRY(auto thumb,
         imaging::resize_rgb8(proxy, pw, ph, tw, th, imaging::ResizeFilter::CatmullRom));
  ZV_TRY(auto thumb_jpeg, imaging::encode_jpeg(thumb, tw, th, std::min<std::uint8_t>(quality, 85)));
  ZV_TRY_VOID(imaging::write_file_bytes(thumb_path, thumb_jpeg));
  fmt::print("[ImageProcessing] Thumb {}x{}: {}\n", tw, th, since(t_thumb));

  fmt::print("[ImageProcessing] TOTAL: {} (GPU: {})\n", since(t0), gpu_used);
  // The command answers before anyone reads the console; its lines should be there by then.
  std::fflush(stdout);
  return AdjustedProxy{pw, ph, gpu_used};
}

}  // namespace zv::gpu
