// A photo rendered for export, in the order of its steps: decode, sRGB, retouching in source
// geometry, geometry, GPU pass, padding restore, anonymisation.
#include "zelvio/export/processor/render.h"

#include <cmath>
#include <cstdlib>
#include <tuple>

#include "reduced_render.h"
#include "retouch.h"
#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/resample.h"

namespace zv::export_processor {

namespace {

// Alpha is 255 throughout, so a photo decoded as RGB enters the geometry step fully opaque and
// transparency found later comes from that step.
imaging::RgbaImage with_alpha(imaging::RgbImage rgb) {
  const std::size_t n = std::size_t(rgb.width) * rgb.height;
  imaging::RgbaImage out{rgb.width, rgb.height, std::vector<std::uint8_t>(n * 4)};
  for (std::size_t i = 0; i < n; ++i) {
    out.rgba[i * 4] = rgb.rgb[i * 3];
    out.rgba[i * 4 + 1] = rgb.rgb[i * 3 + 1];
    out.rgba[i * 4 + 2] = rgb.rgb[i * 3 + 2];
    out.rgba[i * 4 + 3] = 255;
  }
  return out;
}

Result<imaging::RgbaImage> decode_heif(const std::filesystem::path& path) {
  // The variable's presence is enough, even with an empty value, to take the path of a missing
  // codec.
  if (std::getenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING"))
    return fail(imaging::heif_codec_missing_message());
  auto r = imaging::decode_heif_wic(path);
  if (!r.ok()) return fail(imaging::heif_error_message(r.error()));
  auto img = std::move(r).value();
  // The product is widened to 128 bits because two 32-bit sides times 4 can pass 64 bits. A buffer
  // longer than the picture needs is accepted; a shorter one would let later steps read past its
  // end.
  if ((unsigned __int128)img.width * img.height * 4 > img.rgba.size())
    return fail("Buffer HEIF invalide");
  return img;
}

// The decoded source, and whether its pixels are sRGB already.
Result<std::pair<imaging::RgbaImage, bool>> decode_source(
    const std::filesystem::path& path, const export_records::ExportTransforms* t) {
  if (t && t->source_is_raw) {
    // A negative orientation becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const auto orientation = std::uint32_t(std::max(t->exif_orientation, 0));
    auto r = imaging::decode_image_rgba(path, orientation, nullptr, true);
    if (!r) return fail("Décodage original (export RAW) " + path.string() + ": " + r.error());
    return std::make_pair(std::move(*r), true);
  }
  if (imaging::is_heif_extension(path)) {
    ZV_TRY(auto img, decode_heif(path));
    return std::make_pair(std::move(img), false);
  }
  ZV_TRY(auto rgb, imaging::decode_general_rgb(path));
  return std::make_pair(with_alpha(std::move(rgb)), false);
}

// Converts in place, with 4 channels from the full render and 3 from the reduced one. The ICC test
// looks at the decoded file itself, while the profile to convert from is read from `color_source`
// when the transforms name one.
void to_srgb(std::vector<std::uint8_t>& px, int channels, const std::filesystem::path& path,
             const export_records::ExportTransforms* t) {
  if (imaging::jpeg_has_icc_profile(path)) return;
  const std::filesystem::path from =
      t && t->color_source ? std::filesystem::path(*t->color_source) : path;
  imaging::convert_to_srgb(px, channels, imaging::read_source_color_profile(from));
}

// Edits that read or place pixels of the source (geometry, retouching, masks, the GPU pass, the
// eye detector) keep the full render.
bool scale_free(const gpu::ExportAdjustments* a, const export_records::ExportTransforms* t,
                const export_records::ExportAnonymize* anonymize) {
  if (anonymize) return false;
  // The rotation test is written as a negated `<=` so that NaN, which fails every comparison, also
  // counts as a rotation and keeps the full render.
  if (t && (t->crop || t->flip_h || t->flip_v || t->orientation_quarter_turns != 0 ||
            !(std::fabs(t->rotation) <= 0.1)))
    return false;
  if (!a) return true;
  if (!a->healing.empty()) return false;
  for (const auto& m : a->masks)
    if (gpu::local_mask_has_effect(m)) return false;
  // The mask count passed is 0 because the loop above has already turned away a mask with an
  // effect. The dehaze threshold is the one the full render uses to decide on a haze estimate.
  return !export_needs_gpu(*a, 0) && std::fabs(a->dehaze) <= 0.001f;
}

// The haze plane follows the geometry at a reduced size (longest side at most 256).
Result<gpu::HazeEstimate> transform_haze(const gpu::HazeEstimate& haze, std::uint32_t w,
                                         std::uint32_t h,
                                         const export_records::ExportTransforms& t) {
  // For 6000 × 4000, s is 256 / 6000 and the plane becomes 256 × 171. A picture already within 256
  // keeps its size, and the 1u avoids a division by zero on an empty one.
  const double s = std::min(256.0 / double(std::max({w, h, 1u})), 1.0);
  // Very long pictures need the lower bound: 10000 × 10 gives a height of 0.256, which rounds to 0
  // and is raised to 1.
  const auto side = [](double v) {
    return std::uint32_t(std::clamp(std::round(v), 1.0, 4294967295.0));
  };
  const std::uint32_t sw = side(w * s), sh = side(h * s);
  imaging::RgbaImage grey{sw, sh, gpu::haze_plane_to_image(haze, sw, sh)};
  auto scaled = t;
  // The crop is in pixels of the w × h picture, so it shrinks by the same factor: at 6000 wide, an
  // x of 3000 becomes 128. The other transforms are passed on unchanged.
  if (scaled.crop) {
    scaled.crop->x = float(scaled.crop->x * s);
    scaled.crop->y = float(scaled.crop->y * s);
    scaled.crop->width = float(scaled.crop->width * s);
    scaled.crop->height = float(scaled.crop->height * s);
  }
  ZV_TRY(auto out, apply_export_transforms(std::move(grey), scaled));
  // The air value is carried over from the estimate as it was, since geometry moves pixels but
  // does not change the light.
  return gpu::haze_plane_from_image(out.rgba.data(), out.rgba.size(), out.width, out.height,
                                    haze.air);
}

// Each plane must already have the picture's size after geometry, as the upload uses the picture's
// width and height. Returns the new pixels and leaves `img` untouched, so the caller replaces its
// buffer only on success.
Result<std::vector<std::uint8_t>> gpu_pass(const imaging::RgbaImage& img,
                                           const gpu::ExportAdjustments& a,
                                           const std::vector<gpu::LocalMask>& kept,
                                           const std::vector<std::vector<std::uint8_t>>& planes,
                                           const std::optional<gpu::HazeEstimate>& haze) {
  auto processor = gpu::create_gpu_processor();
  if (!processor) return fail("Impossible d'initialiser le GPU");
  auto block = gpu::assemble_adjustments(export_global_adjustments(a), a.tone ? *a.tone : json(),
                                         a.tone_curves ? *a.tone_curves : json(), {});
  // The textures own what `views` refers to and must live until `process` returns. Being declared
  // after the processor, they are also destroyed before it.
  std::vector<gpu::MaskTexture> textures;
  std::vector<VkImageView> views;
  for (const auto& plane : planes) {
    auto t = gpu::upload_mask_texture(*processor, plane, img.width, img.height);
    if (!t) return fail("Masque de retouche locale : " + t.error());
    views.push_back(t->view);
    textures.push_back(std::move(*t));
  }
  // Mask i goes with plane i. Taking the smaller count keeps the block from announcing a mask that
  // has no plane.
  const std::size_t n = std::min(kept.size(), planes.size());
  for (std::size_t i = 0; i < n; ++i)
    block.mask_adjustments[i] = gpu::pack_mask_adjustments(kept[i]);
  block.mask_count = std::uint32_t(n);
  block.tile_offset_x = block.tile_offset_y = 0;
  block.mask_atlas_cols = 1;
  auto out = gpu::process(*processor, img.rgba, img.width, img.height, block, false, views,
                          haze ? &*haze : nullptr);
  if (!out) return fail("Erreur traitement GPU: " + out.error().message());
  return std::move(out.value().pixels);
}

}  // namespace

// Masks and haze are worked out on the source picture, then taken through the same geometry as the
// photo, so that they still line up when the GPU pass reads them. A null pointer skips the steps
// that depend on it, and a failing step returns its error at once.
Result<imaging::RgbaImage> render_export_image(const std::filesystem::path& source,
                                               const gpu::ExportAdjustments* adjustments,
                                               const export_records::ExportTransforms* transforms,
                                               const export_records::ExportAnonymize* anonymize) {
  ZV_TRY(auto decoded, decode_source(source, transforms));
  auto& [img, srgb] = decoded;
  if (!srgb) to_srgb(img.rgba, 4, source, transforms);

  std::vector<gpu::LocalMask> kept;
  std::vector<imaging::RgbaImage> rasters;
  std::optional<gpu::HazeEstimate> haze;
  if (adjustments) {
    retouch_source(img, *adjustments, kept, rasters);
    bool mask_dehaze = false;
    // A local mask can ask for dehaze while the global slider is at zero, and the GPU pass then
    // needs the haze plane too. One such mask is enough, hence the early exit.
    for (const auto& m : kept)
      if (const float d = gpu::pack_mask_adjustments(m).dehaze; d != 0) {
        mask_dehaze = true;
        break;
      }
    // The estimate reads the picture after healing and before geometry, so crop padding cannot
    // influence it.
    if (std::fabs(adjustments->dehaze) > 0.001f || mask_dehaze)
      haze = gpu::estimate_haze_plane(img.rgba.data(), img.rgba.size(), img.width, img.height);
  }

  std::vector<std::uint8_t> padding;
  if (transforms) {
    // The source size is saved first because the picture is moved away and replaced below, while
    // the haze crop must be scaled against the size before geometry.
    const std::uint32_t w0 = img.width, h0 = img.height;
    if (haze) {
      ZV_TRY(haze, transform_haze(*haze, w0, h0, *transforms));
    }
    ZV_TRY(img, apply_export_transforms(std::move(img), *transforms));
    // Padding has to be recorded here, while it is still transparent; after the GPU pass these
    // pixels could no longer be told apart reliably.
    if (transforms->crop && transforms->crop->pad_outside)
      padding = imaging::transparent_pixel_mask(img.rgba);
    for (auto& r : rasters) {
      ZV_TRY(r, apply_export_transforms(std::move(r), *transforms));
    }
  }
  // The size is checked after geometry, which may have changed it, and before planes and textures
  // are made for it.
  ZV_TRY_VOID(imaging::check_export_size(img.width, img.height));
  const auto planes = mask_planes(rasters, kept.size());
  rasters = {};

  if (adjustments && export_needs_gpu(*adjustments, kept.size())) {
    ZV_TRY(img.rgba, gpu_pass(img, *adjustments, kept, planes, haze));
  }

  // Without a padded crop the mask is empty, its size does not match the pixel count and nothing
  // is touched. Otherwise the padding becomes opaque black, whatever the GPU pass made of it.
  if (padding.size() == std::size_t(img.width) * img.height)
    for (std::size_t i = 0; i < padding.size(); ++i)
      if (padding[i]) {
        img.rgba[i * 4] = img.rgba[i * 4 + 1] = img.rgba[i * 4 + 2] = 0;
        img.rgba[i * 4 + 3] = 255;
      }
  // Runs last, so the regions are looked for in the final geometry and no later step alters the
  // result.
  if (anonymize) anonymize_eye_regions(img.rgba, img.width, img.height, *anonymize);
  // `img` names a part of `decoded` rather than a local variable, so without the move the return
  // would copy the whole picture.
  return std::move(img);
}

std::optional<ReducedPlan> plan_reduced_render(const std::filesystem::path& source,
                                               const gpu::ExportAdjustments* adjustments,
                                               const export_records::ExportTransforms* transforms,
                                               const export_records::ExportAnonymize* anonymize,
                                               const OutputSize& output_size) {
  // The extension and the edits are tested first, as they need no file access.
  if (!imaging::is_jpeg_extension(source) || !scale_free(adjustments, transforms, anonymize))
    return std::nullopt;
  ReducedPlan p;
  // An original is decoded in sRGB and turned upright after; the turn is done on the small
  // picture, with the sizes swapped for the quarter turns.
  p.original = transforms && transforms->source_is_raw;
  p.orientation = p.original ? std::uint32_t(std::max(transforms->exif_orientation, 0)) : 1;
  // With orientation 6, a file coded 6000 × 4000 has a full size of 4000 × 6000. If the recipe
  // answers 1000 × 1500, the plan stores 1500 × 1000, the size to resample to before the turn.
  const bool swapped = p.orientation >= 5 && p.orientation <= 8;
  const auto dims = imaging::read_image_dimensions(source);
  if (!dims) return std::nullopt;
  std::tie(p.coded_width, p.coded_height) = *dims;
  p.full_width = swapped ? p.coded_height : p.coded_width;
  p.full_height = swapped ? p.coded_width : p.coded_height;
  if (!imaging::check_export_size(p.full_width, p.full_height)) return std::nullopt;
  const auto size = output_size(p.full_width, p.full_height);
  // Both sides must really shrink; a size equal on one side already goes to the full render.
  if (!size || size->first >= p.full_width || size->second >= p.full_height) return std::nullopt;
  p.width = swapped ? size->second : size->first;
  p.height = swapped ? size->first : size->second;
  return p;
}

namespace {
// A few pixels of room: the height the text bands leave may pass the proportional one.
std::uint32_t decode_limit(const ReducedPlan& p) { return std::max(p.width, p.height) + 8; }
}  // namespace

std::uint64_t reduced_render_bytes(const ReducedPlan& p) {
  // The picture decoded at its reduction as RGB, then the output held as RGB, RGBA, RGB again,
  // the sharpening's copy and the JPEG, counted high at 14 bytes a pixel.
  const auto [dw, dh] = imaging::jpeg_fitted_size(p.coded_width, p.coded_height, decode_limit(p));
  // An output of 1500 × 1000 counts 21,000,000 bytes besides the decoded picture. The casts come
  // first so that the products are computed in 64 bits.
  return std::uint64_t(dw) * dh * 3 + std::uint64_t(p.width) * p.height * 14;
}

std::optional<ReducedRender> render_reduced_for_export(
    const std::filesystem::path& source, const export_records::ExportTransforms* transforms,
    const ReducedPlan& p) {
  const std::uint32_t w = p.coded_width, h = p.coded_height, nw = p.width, nh = p.height;
  auto fitted = imaging::decode_source_for_fit(source, nullptr, p.original, decode_limit(p));
  // A scale of 1 or more means the decoder reduced nothing. Coded sizes that differ from the plan
  // mean its figures do not describe this picture.
  if (!fitted || fitted->scale >= 1 || fitted->coded_width != w || fitted->coded_height != h)
    return std::nullopt;
  // The exact extent is kept as a fraction: 6001 coded pixels at a scale of 1/4 cover 1500.25,
  // though the decoded picture has whole pixels. Resampling over that extent avoids a slight
  // stretch.
  const double ew = w * fitted->scale, eh = h * fitted->scale;
  // A decode smaller than the target would have to be enlarged, so it is left to the full render.
  if (ew < nw || eh < nh) return std::nullopt;
  auto& img = fitted->image;
  if (!p.original) to_srgb(img.rgb, 3, source, transforms);
  auto resized = imaging::resize_rgb8_extent(img.rgb, img.width, img.height, ew, eh, nw, nh,
                                             imaging::ResizeFilter::Lanczos3);
  if (!resized) return std::nullopt;
  imaging::RgbImage small{nw, nh, std::move(*resized)};
  // The turn comes after the resample because `nw` and `nh` follow the coded axes; it brings the
  // picture to the upright size the recipe gave.
  if (p.original) small = imaging::apply_orientation(std::move(small), p.orientation);
  return ReducedRender{with_alpha(std::move(small)), p.full_width, p.full_height};
}

}  // namespace zv::export_processor
