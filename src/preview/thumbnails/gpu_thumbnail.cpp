// One GPU thumbnail: decode, heal, masks and haze at small sizes, the geometry on all three,
// the render under the GpuState lock, the final resize and the JPEG.
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iostream>

#include "zelvio/core/log.h"
#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/healing/healing.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::preview {

using gpu::AllAdjustments;
using gpu::create_gpu_processor;
using gpu::estimate_haze_plane;
using gpu::FrontendAdjustments;
using gpu::GlobalAdjustments;
using gpu::GpuProcessor;
using gpu::GpuState;
using gpu::haze_plane_from_image;
using gpu::haze_plane_to_image;
using gpu::HazeEstimate;
using gpu::local_mask_is_active;
using gpu::LocalMask;
using gpu::MaskTexture;
using gpu::pack_mask_adjustments;
namespace {

constexpr const char* kTarget = "zelvio_lib::gpu::thumbnail";

using imaging::ResizeFilter;
using imaging::RgbaImage;

// Truncates towards zero and saturates: 533.9 gives 533. Written as a negated comparison, the
// first test also catches NaN. Converting an out-of-range float to an integer is undefined in C++,
// so both ends are settled before the cast; as a float the upper limit is exactly 2^32.
std::uint32_t u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return 4294967295u;
  return std::uint32_t(v);
}

std::uint32_t round_u32(float v) { return std::max(1u, u32(std::round(v))); }

// The crop is in pixels of the full proxy, so it must shrink by the same factor as the image it is
// applied to: at 0.25 an x of 400 becomes 100. The other fields are copied unscaled.
std::optional<geometry_model::CropData> scaled_crop(
    const std::optional<geometry_model::CropData>& crop, float s) {
  if (!crop) return crop;
  geometry_model::CropData c = *crop;
  c.x *= s;
  c.y *= s;
  c.width *= s;
  c.height *= s;
  return c;
}

Result<RgbaImage> resize(const RgbaImage& img, std::uint32_t w, std::uint32_t h, ResizeFilter f) {
  ZV_TRY(auto px, imaging::resize_rgba8(img.rgba, img.width, img.height, w, h, f));
  return RgbaImage{w, h, std::move(px)};
}

// Three lines, to the log at info and to standard output always.
void debug_lines(const std::string& a, const std::string& b, const std::string& c) {
  for (const auto* line : {&a, &b, &c}) {
    ZV_INFO(kTarget, "{}", *line);
    std::cout << *line << "\n";
  }
  std::cout.flush();
}

// Picks the largest unit that gives at least 1 and keeps three significant digits: 1234567 ns
// reads 1.23ms. Below a microsecond the count is printed whole.
std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  if (ns >= 1e9) return fmt::format("{:.3}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.3}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.3}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

// Drops the alpha channel, which JPEG cannot store. The loop bound ignores an incomplete last
// pixel, in step with the division that sizes the output.
std::vector<std::uint8_t> rgba_to_rgb(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t i = 0, j = 0; i + 3 < rgba.size(); i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return rgb;
}

}  // namespace

// Logs the values as the page gave them. Set beside log_gpu_adjustments, which has the same three
// groups after packing, they show what the conversion did to each.
void log_ui_adjustments(const std::string& label, const FrontendAdjustments& a) {
  debug_lines(
      fmt::format("[GPU Debug] {} | UI basic: exp={} bright={} contrast={} sat={} vib={} temp={} "
                  "tint={}",
                  label, a.exposure, a.brightness, a.contrast, a.saturation, a.vibrance,
                  a.temperature, a.tint),
      fmt::format("[GPU Debug] {} | UI tonal: highlights={} shadows={} whites={} blacks={}", label,
                  a.highlights, a.shadows, a.whites, a.blacks),
      fmt::format("[GPU Debug] {} | UI detail: sharpness={} clarity={} structure={} denoise={} "
                  "lumaNR={} colorNR={}",
                  label, a.sharpness, a.clarity, a.structure, a.denoise, a.luma_noise_reduction,
                  a.color_noise_reduction));
}

void log_gpu_adjustments(const std::string& label, const GlobalAdjustments& g) {
  debug_lines(
      fmt::format("[GPU Debug] {} | GPU basic: exp={} bright={} contrast={} sat={} vib={} "
                  "temp={} tint={}",
                  label, g.exposure, g.brightness, g.contrast, g.saturation, g.vibrance,
                  g.temperature, g.tint),
      fmt::format("[GPU Debug] {} | GPU tonal: highlights={} shadows={} whites={} blacks={}", label,
                  g.highlights, g.shadows, g.whites, g.blacks),
      fmt::format("[GPU Debug] {} | GPU detail: sharpness={} clarity={} structure={} dehaze={} "
                  "lumaNR={} colorNR={} centre={}",
                  label, g.sharpness, g.clarity, g.structure, g.dehaze, g.luma_noise_reduction,
                  g.color_noise_reduction, g.centre));
}

namespace {

// How the thumbnail is turned, flipped and cropped; the masks and the haze plane follow it.
struct ThumbGeometry {
  // A reference, not a copy: the geometry must not outlive the caller's crop. It is built and used
  // within one generate_gpu_thumbnail call.
  const std::optional<geometry_model::CropData>& crop;
  double rotation;
  bool flip_h;
  bool flip_v;
};

Result<RgbaImage> decode_proxy_rgba(const std::string& proxy_path) {
  auto decoded = imaging::decode_general_rgb(proxy_path);
  if (!decoded) return fail("Erreur chargement proxy: " + decoded.error());
  RgbaImage img{decoded.value().width, decoded.value().height, {}};
  // The cast comes first so that the product is computed in size_t and cannot wrap at 32 bits.
  img.rgba.resize(std::size_t(img.width) * img.height * 4);
  for (std::size_t i = 0, j = 0; j < img.rgba.size(); i += 3, j += 4) {
    img.rgba[j] = decoded.value().rgb[i];
    img.rgba[j + 1] = decoded.value().rgb[i + 1];
    img.rgba[j + 2] = decoded.value().rgb[i + 2];
    // Every decoded pixel starts opaque. blacken_padding relies on this to recognise what the
    // geometry brings in from outside the photo.
    img.rgba[j + 3] = 255;
  }
  return img;
}

// Keeps the first eleven active masks in their order; inactive ones do not use up a place. The
// index in this list identifies a mask from here on: in the rasters, the planes and the settings
// given to the GPU.
std::vector<LocalMask> active_masks(const FrontendAdjustments& adjustments) {
  std::vector<LocalMask> kept;
  for (const auto& m : adjustments.masks)
    if (kept.size() < 11 && local_mask_is_active(m)) kept.push_back(m);
  return kept;
}

// Mask rasters at most 1024 px on the longer side, turned like the photo.
Result<std::vector<RgbaImage>> mask_rasters(const RgbaImage& img,
                                            const std::vector<LocalMask>& kept,
                                            const ThumbGeometry& geo) {
  if (kept.empty()) return std::vector<RgbaImage>{};
  const std::uint32_t W = img.width, H = img.height;
  // Capped at 1, so a small photo is not enlarged. A 6000x4000 proxy gets a factor of 0.1707 and a
  // raster of 1024x683.
  const float s = std::min(1.0f, 1024.0f / float(std::max(W, H)));
  const std::uint32_t wm = round_u32(float(W) * s), hm = round_u32(float(H) * s);
  auto small = resize(img, wm, hm, ResizeFilter::Triangle);
  if (!small) return fail("Erreur chargement proxy: " + small.error());
  // Masks are drawn over the photo as it stands before any turn, then put through the same
  // rotation, flips and crop as the photo. Both must follow one geometry, or the masks would slide
  // off what they cover.
  auto raw = local_masks::rasterize_local_masks(kept, wm, hm, small.value().rgba, 1024);
  return transform_mask_rasters(raw, wm, hm, geo.rotation, geo.flip_h, geo.flip_v,
                                scaled_crop(geo.crop, s));
}

// The haze plane, estimated on the whole photo and turned like it at 256 px at most.
std::optional<HazeEstimate> thumbnail_haze(const RgbaImage& img,
                                           const FrontendAdjustments& adjustments,
                                           const std::vector<LocalMask>& kept,
                                           const ThumbGeometry& geo) {
  // The estimate is made only if something uses it: the global dehaze, or that of a single kept
  // mask. The masks are looked at only when the global value is zero, and the search stops at the
  // first that needs the plane.
  bool wants_haze = adjustments.dehaze != 0;
  for (std::size_t k = 0; !wants_haze && k < kept.size(); ++k) {
    const float d = pack_mask_adjustments(kept[k]).dehaze;
    wants_haze = d != 0 || std::isnan(d);
  }
  if (!wants_haze) return std::nullopt;
  const std::uint32_t W = img.width, H = img.height;
  // Done before the crop, so the same photo gives the same estimate however it is framed.
  HazeEstimate est = estimate_haze_plane(img.rgba.data(), img.rgba.size(), W, H);
  // The extra 1 in the maximum keeps an image without pixels from dividing by zero. For 3000x2000
  // the plane becomes 256x171.
  const float s = std::min(1.0f, 256.0f / float(std::max({W, H, 1u})));
  const std::uint32_t wh = round_u32(float(W) * s), hh = round_u32(float(H) * s);
  RgbaImage plane{wh, hh, haze_plane_to_image(est, wh, hh)};
  // A buffer too short for its stated size cannot be turned, so the plane is used as estimated.
  if (plane.rgba.size() < std::size_t(wh) * hh * 4) return est;
  RgbaImage turned = apply_thumbnail_geometry(std::move(plane), geo.rotation, geo.flip_h,
                                              geo.flip_v, scaled_crop(geo.crop, s));
  // Turning moves the plane's values around but leaves the air light alone, so that is carried
  // over from the first estimate.
  return haze_plane_from_image(turned.rgba.data(), turned.rgba.size(), turned.width, turned.height,
                               est.air);
}

// The photo turned and cropped, then brought to 800 px at most before the GPU.
Result<RgbaImage> shape_for_gpu(RgbaImage img, const ThumbGeometry& geo) {
  // The crop is used unscaled here because the photo still has its full size, so the geometry has
  // to come before the reduction.
  img = apply_thumbnail_geometry(std::move(img), geo.rotation, geo.flip_h, geo.flip_v, geo.crop);
  if (img.width <= 800 && img.height <= 800) return img;
  const float w1 = float(img.width), h1 = float(img.height);
  // The longer side becomes 800 and the other follows, truncated: 1200x1600 gives 600x800. A
  // square takes the second branch of both lines and gives 800x800.
  const std::uint32_t w2 = img.width > img.height ? 800 : u32(w1 / h1 * 800.0f);
  const std::uint32_t h2 = img.width > img.height ? u32(h1 / w1 * 800.0f) : 800;
  auto down = resize(img, w2, h2, ResizeFilter::Triangle);
  if (!down) return fail("Erreur chargement proxy: " + down.error());
  ZV_INFO(kTarget, "[GPU Thumbnail] Pre-GPU downscale: {}x{}", down.value().width,
          down.value().height);
  return std::move(down).value();
}

// Padding: what lies outside the photo goes in as opaque black and stays black afterwards. The
// pixels padded, or none without a padded crop.
std::vector<bool> blacken_padding(RgbaImage& img,
                                  const std::optional<geometry_model::CropData>& crop) {
  std::vector<bool> padded;
  // An empty list means there is no padding to restore, and repaint_padding then leaves the render
  // alone.
  if (!crop || !crop->pad_outside) return padded;
  padded.resize(std::size_t(img.width) * img.height);
  for (std::size_t i = 0; i < padded.size(); ++i) {
    std::uint8_t* p = &img.rgba[i * 4];
    // Alpha below half marks a pixel as lying outside. It has to be read before the line that
    // makes every pixel opaque, since the list is afterwards the sole record of where the padding
    // was.
    padded[i] = p[3] < 128;
    if (padded[i]) p[0] = p[1] = p[2] = 0;
    p[3] = 255;
  }
  return padded;
}

void repaint_padding(RgbaImage& rendered, const std::vector<bool>& padded) {
  // Covers the empty list as well as a size that does not match. The list belongs to the image as
  // sent to the GPU, so this must run before the render is resized.
  if (padded.size() != std::size_t(rendered.width) * rendered.height) return;
  for (std::size_t i = 0; i < padded.size(); ++i)
    if (padded[i]) {
      std::uint8_t* p = &rendered.rgba[i * 4];
      // The render may have lightened the black that went in, for instance through raised blacks
      // or exposure, so it is painted again.
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
}

// One 8-bit plane per mask, at the size the GPU renders.
std::vector<std::vector<std::uint8_t>> mask_planes(const std::vector<RgbaImage>& rasters,
                                                   std::uint32_t w, std::uint32_t h,
                                                   std::size_t masks) {
  if (rasters.empty()) return {};
  std::vector<std::vector<std::uint8_t>> sized;
  for (const auto& r : rasters) {
    // The rasters were made at up to 1024 px and the photo at up to 800, and both were cut to
    // whole pixels separately. Stretching each raster to the exact photo size makes the planes
    // match it pixel for pixel.
    auto rs = imaging::resize_rgba8(r.rgba, r.width, r.height, w, h, ResizeFilter::Triangle);
    if (rs) sized.push_back(std::move(rs).value());
  }
  return local_masks::split_mask_channels(sized, 0, masks);
}

// Creates the processor at the first thumbnail and keeps it in the shared slot for later ones. A
// failed creation leaves the slot empty, so the next call tries again. The pointer returned is not
// an owner and is valid while the caller holds the lock on that slot.
Result<GpuProcessor*> thumbnail_processor(std::shared_ptr<GpuProcessor>& held) {
  if (!held) {
    std::shared_ptr<GpuProcessor> fresh(create_gpu_processor());
    if (!fresh) return fail("Impossible d'initialiser le GPU");
    held = std::move(fresh);
  }
  return held.get();
}

// The render itself, under the GPU lock its caller holds.
Result<RgbaImage> render_thumbnail(GpuProcessor& processor, const RgbaImage& img,
                                   const FrontendAdjustments& adjustments,
                                   const std::vector<LocalMask>& kept,
                                   const std::vector<std::vector<std::uint8_t>>& planes,
                                   const std::optional<HazeEstimate>& haze) {
  const std::uint32_t W2 = img.width, H2 = img.height;
  // Tone and curves that are not set are passed as JSON null.
  AllAdjustments block = assemble_adjustments(
      pack_frontend_adjustments(adjustments), adjustments.tone ? *adjustments.tone : json(),
      adjustments.tone_curves ? *adjustments.tone_curves : json(), {});
  log_gpu_adjustments("thumbnail converted", block.global);

  std::vector<MaskTexture> textures;
  for (const auto& plane : planes) {
    // Each plane must be exactly W2 x H2, the size mask_planes was given.
    auto t = upload_mask_texture(processor, plane, W2, H2);
    if (!t) return fail("Masque de retouche locale : " + t.error());
    textures.push_back(std::move(t).value());
  }
  // A mask needs both a texture and its settings, so the smaller count decides. With two textures
  // for three masks, two are set and mask_count is 2, and the third is left out.
  const std::size_t slots = std::min(textures.size(), kept.size());
  for (std::size_t k = 0; k < slots; ++k)
    block.mask_adjustments[k] = pack_mask_adjustments(kept[k]);
  block.mask_count = std::uint32_t(slots);
  // The views are bare handles that own nothing. The textures behind them must stay alive until
  // process has returned, which is why both lists live in this function.
  std::vector<VkImageView> views;
  for (const auto& t : textures) views.push_back(t.view);

  auto out = process(processor, img.rgba, W2, H2, block, false, views, haze ? &*haze : nullptr);
  if (!out) return fail("Erreur traitement GPU: " + out.error().message());
  RgbaImage rendered{W2, H2, std::move(out.value().pixels)};
  // Checked here because the padding and encoding steps index the buffer by width and height
  // without looking at its size.
  if (rendered.rgba.size() != std::size_t(W2) * H2 * 4) return fail("Failed to create RGBA buffer");
  return rendered;
}

// The render brought to the thumbnail's size in place, then encoded.
Result<std::vector<std::uint8_t>> encode_thumbnail(RgbaImage& rendered, std::uint32_t thumb_size) {
  const std::uint32_t W2 = rendered.width, H2 = rendered.height;
  const float t = float(thumb_size);
  // The longer side gets thumb_size and the other is truncated: 800x533 at 400 gives 400x266.
  // Unlike the step before the GPU, this one also enlarges: 300x200 at 400 becomes 400x266.
  const std::uint32_t fw = W2 > H2 ? thumb_size : u32(float(W2) / float(H2) * t);
  const std::uint32_t fh = W2 > H2 ? u32(float(H2) / float(W2) * t) : thumb_size;
  // A render that already has the right size skips the resampling, which would cost time and could
  // soften it.
  if (fw != W2 || fh != H2) {
    auto final_size = resize(rendered, fw, fh, ResizeFilter::Lanczos3);
    if (!final_size) return fail("JPEG encode failed: " + final_size.error());
    // Replaces the caller's image, so the size logged at the end is that of the finished
    // thumbnail.
    rendered = std::move(final_size).value();
  }
  imaging::JpegEncoderSetup setup;
  setup.quality = 85;
  setup.full_chroma = true;
  auto jpeg =
      imaging::encode_jpeg(rgba_to_rgb(rendered.rgba), rendered.width, rendered.height, setup);
  if (!jpeg) {
    const std::string& e = jpeg.error();
    // The encoder may already have put this prefix on its message; it is added only where it is
    // absent.
    return fail(e.rfind("JPEG encode failed: ", 0) == 0 ? e : "JPEG encode failed: " + e);
  }
  return std::move(jpeg).value();
}

}  // namespace

// The CPU stages run first and in a fixed order, each working on what the one before it left; the
// GPU lock is taken only for the final part. The first failing stage ends the call with its
// message.
Result<std::vector<std::uint8_t>> generate_gpu_thumbnail(
    const std::string& proxy_path, const FrontendAdjustments& adjustments,
    const std::optional<geometry_model::CropData>& crop, GpuState& gpu, double rotation,
    std::uint32_t thumb_size, bool flip_h, bool flip_v) {
  const auto t0 = std::chrono::steady_clock::now();
  ZV_INFO(kTarget, "[GPU Thumbnail] Génération thumbnail GPU depuis proxy: {}", proxy_path);
  log_ui_adjustments("thumbnail input", adjustments);

  ZV_TRY(RgbaImage img, decode_proxy_rgba(proxy_path));
  // Healing comes before all else so that the mask rasters, the haze estimate and the render work
  // from the same healed pixels.
  healing::apply_heal_spots(img.rgba, img.width, img.height, adjustments.healing);
  const ThumbGeometry geo{crop, rotation, flip_h, flip_v};
  const std::vector<LocalMask> kept = active_masks(adjustments);
  ZV_TRY(const std::vector<RgbaImage> rasters, mask_rasters(img, kept, geo));
  // Like the mask rasters, this reads the full, unturned photo, so both must come before
  // shape_for_gpu, which takes img over and replaces it with the cropped one.
  const std::optional<HazeEstimate> haze = thumbnail_haze(img, adjustments, kept, geo);
  ZV_TRY(img, shape_for_gpu(std::move(img), geo));
  const std::vector<bool> padded = blacken_padding(img, crop);
  // Needs the final size of the photo, which is known only after shape_for_gpu.
  const auto planes = mask_planes(rasters, img.width, img.height, kept.size());

  // Renders are done one at a time. The guard lasts until the function returns, which keeps the
  // processor pointer below valid.
  ZV_TRY(auto guard, gpu.inner.lock());
  ZV_TRY(GpuProcessor * processor, thumbnail_processor(*guard));
  ZV_TRY(RgbaImage rendered, render_thumbnail(*processor, img, adjustments, kept, planes, haze));
  // Before encode_thumbnail, not after: the padding list fits the render only at its present size,
  // and the resize then blends clean black at the edges.
  repaint_padding(rendered, padded);
  ZV_TRY(std::vector<std::uint8_t> jpeg, encode_thumbnail(rendered, thumb_size));
  ZV_INFO(kTarget, "[GPU Thumbnail] Thumbnail généré en {} ({}x{}, {} bytes)",
          duration_text(std::chrono::steady_clock::now() - t0), rendered.width, rendered.height,
          jpeg.size());
  return jpeg;
}

}  // namespace zv::preview
