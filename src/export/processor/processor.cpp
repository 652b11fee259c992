// One export from source to JPEG file, step by step, with its progress and console lines.
#include "zelvio/export/processor/processor.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "console.h"
#include "reduced_render.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/export/processor/annotations.h"
#include "zelvio/imaging/image_ops.h"

namespace zv::export_processor {

namespace {

using Clock = std::chrono::steady_clock;
using export_records::ScaleMode;

// A duration as "1.52s", "152.3ms", "15µs" or "800ns", trailing zeros dropped.
std::string elapsed_text(Clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  // Adding `per` before dropping the first digit keeps the fraction's leading zeros: for
  // 1052000000 ns, the remainder 52000000 becomes "1052000000", then "052000000", then "052",
  // giving "1.052s".
  const auto with_unit = [](long long v, long long per, const char* unit) {
    std::string s = std::to_string(v / per);
    if (long long frac = v % per; frac) {
      std::string digits = std::to_string(per + frac).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + unit;
  };
  if (ns >= 1000000000) return with_unit(ns, 1000000000, "s");
  if (ns >= 1000000) return with_unit(ns, 1000000, "ms");
  if (ns >= 1000) return with_unit(ns, 1000, "µs");
  return std::to_string(ns) + "ns";
}

// Rounds into the 32-bit range: NaN and negative values give 0, and values too large give the
// maximum.
std::uint32_t round_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : std::uint32_t(r);
}

// Same rule as band_rows in image_texts.cpp, except that the factor already includes the 2.2. The
// two must stay in step, or the heights chosen here will not match the bands that draw_image_texts
// adds.
std::uint32_t band(float f, std::uint32_t width, std::uint32_t h) {
  if (!(f > 0)) return 0;
  const float rows = std::round(f * float(std::min(width, h)));
  // The last case also takes in NaN, which an infinite factor times a zero side produces.
  const std::uint32_t whole = rows >= 4294967295.0f ? 4294967295u
                              : rows > 0            ? std::uint32_t(rows)
                                                    : 0;
  return std::min(whole, h / 2);
}

}  // namespace

Status write_export_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  ZV_TRY(StagedFile file, StagedFile::create(path, {.temp = hidden_temp_beside(path)}));
  ZV_TRY_VOID(file.write(bytes));
  // Sits between write and commit, while the new bytes are staged and `path` has not yet been
  // replaced.
  test_seams::slow_file_step();
  return file.commit();
}

// The picture and its bands are rounded separately, so their sum can pass the target by a row or
// more. With target 1000, both factors 0.06 and a landscape picture of h0 = 893, each band is
// round(53.58) = 54 and the total is 1001; at 892 the bands are still 54 and the total is 1000, so
// 892 is returned.
std::uint32_t fit_picture_height(std::uint32_t h0, std::uint32_t new_width, std::uint32_t target,
                                 float fp, float fc) {
  // Both ends of the search are held in range: the low end does not drop below 1 and the high end
  // does not wrap past the 32-bit maximum.
  const std::uint32_t lo = h0 > 5 ? h0 - 4 : 1;
  const std::uint32_t hi = h0 > 4294967291u ? 4294967295u : h0 + 4;
  std::optional<std::uint32_t> best;
  // The counter has 64 bits because a 32-bit one could not pass a `hi` of 4294967295 and the loop
  // would not end. Heights rise, so the last match kept is the largest.
  for (std::uint64_t h = lo; h <= hi; ++h) {
    const auto hh = std::uint32_t(h);
    if (h + band(fp, new_width, hh) + band(fc, new_width, hh) <= target) best = hh;
  }
  return best.value_or(h0);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> export_output_size(
    std::uint32_t width, std::uint32_t height, const export_records::ExportRecipe& recipe, float fp,
    float fc) {
  // Zero and negative recipe values count as 1, which keeps the target positive.
  const auto at_least_one = [](std::int32_t v) { return v < 2 ? 1.0 : double(v); };
  double target = recipe.scale_value ? at_least_one(*recipe.scale_value) : 2048;
  ScaleMode mode = recipe.scale_mode;
  const double pfp = std::max(double(fp), 0.0), pfc = std::max(double(fc), 0.0);
  // A box is turned into whichever single-side mode is the tighter one. For 3000 × 2000 without
  // bands in a 1500 × 1500 box, the height allows 0.75 and the width 0.5, so fixed_width is taken
  // and gives 1500 × 1000. Sides are raised to 1 because the check for empty pictures comes only
  // afterwards.
  if (mode == ScaleMode::fit_box) {
    const double th = recipe.scale_height ? at_least_one(*recipe.scale_height) : target;
    const double w = std::max(width, 1u), h = std::max(height, 1u), s = std::min(w, h);
    const double total = h + std::min(pfp * s, h / 2) + std::min(pfc * s, h / 2);
    if (th / total >= target / w) {
      mode = ScaleMode::fixed_width;
    } else {
      mode = ScaleMode::fixed_height;
      // From here the target is the box height; in the other branch it stays the box width.
      target = th;
    }
  }
  if (width == 0 || height == 0 || mode == ScaleMode::none) return std::nullopt;
  const double W = width, H = height, s = std::min(W, H);
  // The height including both bands, each capped at half the picture as in band(), but left
  // unrounded.
  const double ht = H + std::min(pfp * s, H / 2) + std::min(pfc * s, H / 2);
  const auto at_least = [](std::uint32_t v) { return std::max(v, 1u); };
  const auto t32 = round_u32(target);
  switch (mode) {
    case ScaleMode::fixed_width:
      // Bands are ignored here: they add rows but no width, so the final file is taller than this
      // height when there are any.
      return std::make_pair(t32, at_least(round_u32(target / W * H)));
    // The target covers the picture and its bands. For 1500 × 1000 with both factors 0.06 and
    // target 1000, ht is 1120 and r is about 0.893, so the width is 1339 and the height 893 is
    // corrected to 892.
    case ScaleMode::fixed_height: {
      const double r = target / ht;
      const std::uint32_t nw = at_least(round_u32(W * r));
      return std::make_pair(nw, fit_picture_height(at_least(round_u32(H * r)), nw, t32, fp, fc));
    }
    case ScaleMode::long_edge: {
      const double l = std::max(W, ht);
      // This mode only shrinks: a picture whose longer side, bands included, is within the target
      // keeps its size.
      if (l <= target) return std::nullopt;
      const double r = target / l;
      const std::uint32_t nw = at_least(round_u32(r * W));
      std::uint32_t nh = at_least(round_u32(r * H));
      // The total needs fitting only when the height is the long edge; otherwise the width sets
      // the scale. For example, 6000 × 4000 without bands at 2048 gives 2048 × 1365.
      if (ht >= W) nh = fit_picture_height(nh, nw, t32, fp, fc);
      return std::make_pair(nw, nh);
    }
    default:
      return std::nullopt;
  }
}

namespace {

// The 2.2 is the factor band_rows applies. Patient text laid over the photo has no band and counts
// as 0.
float band_factor(const std::optional<export_records::PhotoTexts>& texts, bool patient) {
  if (!texts) return 0;
  if (patient)
    return texts->patient && texts->patient->style.band ? 2.2f * texts->patient->style.font_size
                                                        : 0;
  return texts->caption ? 2.2f * texts->caption->style.font_size : 0;
}

// The size the recipe gives a w × h rendering, when it changes and is allowed.
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> resized_size(
    const export_records::ExportRecipe& recipe,
    const std::optional<export_records::PhotoTexts>& texts, std::uint32_t w, std::uint32_t h) {
  const auto size =
      export_output_size(w, h, recipe, band_factor(texts, true), band_factor(texts, false));
  if (!size) return std::nullopt;
  const auto [nw, nh] = *size;
  // With no_upscale, growth on either side cancels the whole resize, not just that side: a 2000 ×
  // 1500 picture asked for a width of 3000 stays as it is.
  const bool allowed = !recipe.no_upscale || (w >= nw && h >= nh);
  if ((nw == w && nh == h) || !allowed) return std::nullopt;
  // Checked before the resize buffer is made, and only for a size that will be used.
  ZV_TRY_VOID(imaging::check_export_size(nw, nh));
  return size;
}

std::optional<ReducedPlan> reduced_plan(const std::filesystem::path& source,
                                        const export_records::ExportRecipe& recipe,
                                        const gpu::ExportAdjustments* adjustments,
                                        const export_records::ExportTransforms* transforms,
                                        const export_records::ExportAnonymize* anonymize,
                                        const std::optional<export_records::PhotoTexts>& texts) {
  return plan_reduced_render(source, adjustments, transforms, anonymize,
                             [&](std::uint32_t w, std::uint32_t h) {
                               auto size = resized_size(recipe, texts, w, h);
                               // A refused size is passed on as no size, without its message. The
                               // full render path in render_export_jpeg calls resized_size again
                               // and returns the error from there.
                               return size ? *size : std::nullopt;
                             });
}

}  // namespace

std::optional<std::uint64_t> small_export_render_bytes(
    const std::filesystem::path& source, const export_records::ExportRecipe& recipe,
    const gpu::ExportAdjustments* adjustments, const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize,
    const std::optional<export_records::PhotoTexts>& texts) {
  const auto plan = reduced_plan(source, recipe, adjustments, transforms, anonymize, texts);
  if (!plan) return std::nullopt;
  return reduced_render_bytes(*plan);
}

Result<RenderedExport> render_export_jpeg(
    const std::filesystem::path& source, const export_records::ExportRecipe& recipe,
    const gpu::ExportAdjustments* adjustments, const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize, const ExportProgress& progress,
    const std::optional<export_records::PhotoTexts>& texts,
    const std::optional<std::vector<export_records::DrawShape>>& drawings) {
  const auto t0 = Clock::now();
  // The callback may be empty, and calling an empty std::function would throw.
  const auto stage = [&](std::uint8_t percent, const char* text) {
    if (progress) progress(percent, text);
  };
  stage(2, "Chargement");
  std::optional<ReducedRender> reduced;
  // The full render below runs in two cases: when no plan applies, and when the reduced render
  // gives no picture.
  if (auto plan = reduced_plan(source, recipe, adjustments, transforms, anonymize, texts))
    reduced = render_reduced_for_export(source, transforms, *plan);
  imaging::RgbaImage picture;
  if (reduced) {
    picture = std::move(reduced->picture);
  } else {
    ZV_TRY(picture, render_export_image(source, adjustments, transforms, anonymize));
  }
  // For a reduced render these are the full dimensions, used for the console line only; the next
  // step replaces them with the real size of the buffer.
  std::uint32_t w = reduced ? reduced->full_width : picture.width;
  std::uint32_t h = reduced ? reduced->full_height : picture.height;
  stage(30, "Traitement GPU");
  say("[ExportProcessor] Image rendue (RGBA): " + std::to_string(w) + "x" + std::to_string(h) +
      " en " + elapsed_text(t0));
  stage(40, "Redimensionnement");

  // The reduced picture is taken at the size it arrives in, so the recipe's resize is not applied
  // a second time.
  if (reduced) {
    w = picture.width, h = picture.height;
  } else {
    ZV_TRY(const auto size, resized_size(recipe, texts, w, h));
    if (size) {
      const auto [nw, nh] = *size;
      ZV_TRY(picture.rgba, imaging::resize_rgba(picture.rgba, w, h, nw, nh));
      w = nw, h = nh;
    }
  }
  if (drawings && !drawings->empty()) draw_shapes(picture.rgba, w, h, *drawings);
  // The loop below trusts w and h for its indexes, so a buffer of any other length stops the
  // export here.
  if (picture.rgba.size() != std::size_t(w) * h * 4)
    return fail("Failed to create RGBA image buffer");
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i) {
    rgb[i * 3] = picture.rgba[i * 4];
    rgb[i * 3 + 1] = picture.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = picture.rgba[i * 4 + 2];
  }
  picture.rgba = {};
  stage(50, "Redimensionnement");
  say("[ExportProcessor] Redimensionné: " + std::to_string(w) + "x" + std::to_string(h) + " en " +
      elapsed_text(t0));
  stage(60, "Netteté");
  if (recipe.sharpen_amount >= 1) {
    if (rgb.size() != std::size_t(w) * h * 3) return fail("Failed to create image buffer");
    rgb = imaging::sharpen_rgb(rgb, w, h, recipe.sharpen_amount);
  }
  stage(70, "Netteté");
  stage(75, "Filigrane");
  // The watermark comes after sharpening, so its edges are not sharpened, and before the text
  // bands, so it is placed relative to the photo alone.
  ZV_TRY(rgb, apply_watermark(std::move(rgb), w, h, recipe));
  stage(85, "Filigrane");
  say("[ExportProcessor] Watermark appliqué en " + elapsed_text(t0));
  if (texts) {
    const auto bands = text_band_heights(w, h, *texts);
    // The total is summed in 64 bits and checked before draw_image_texts makes its canvas: 65000
    // rows with a band of 1000 come to 66000 and are refused.
    ZV_TRY_VOID(imaging::check_export_size(w, std::uint64_t(h) + bands.patient + bands.caption));
    auto drawn = draw_image_texts(std::move(rgb), w, h, *texts);
    rgb = std::move(drawn.rgb);
    // The height now includes the bands, and this is what the JPEG, the EXIF block and the
    // returned details use.
    h = drawn.height;
  }
  stage(90, "Enregistrement");
  ZV_TRY(auto jpeg, imaging::encode_export_jpeg(rgb, w, h, recipe.quality.value_or(85)));
  // The start time travels with the result so that write_export_jpeg can report the duration of
  // both parts together.
  return RenderedExport{std::move(jpeg), w, h, t0};
}

Result<ProcessedExport> write_export_jpeg(const RenderedExport& rendered,
                                          const std::filesystem::path& output,
                                          const export_records::ExportRecipe& recipe,
                                          const ExportProgress& progress,
                                          const std::optional<imaging::ExportContext>& context) {
  std::error_code ec;
  // A bare file name has no parent folder to create. Folders that already exist are not an error.
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
  if (ec) return fail(error_code_text(ec));
  const auto block =
      imaging::build_export_exif(context, rendered.width, rendered.height, recipe.include_metadata);
  ZV_TRY(auto jpeg, imaging::encode_jpeg_with_exif(rendered.jpeg, block));
  // The 100 percent call follows the commit, so it is not made when the write fails.
  ZV_TRY_VOID(write_export_file(output, jpeg));
  if (progress) progress(100, "Terminé");
  // The file is already in place, so failing to read its size back is reported as 0 bytes rather
  // than as a failed export.
  const auto size = std::filesystem::file_size(output, ec);
  const std::uint64_t bytes = ec ? 0 : std::uint64_t(size);
  say("[ExportProcessor] Export avec ajustements terminé en " + elapsed_text(rendered.started) +
      ": " + std::to_string(bytes) + " bytes");
  return ProcessedExport{output.string(), bytes, rendered.width, rendered.height};
}

Result<ProcessedExport> export_photo_file(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const export_records::ExportRecipe& recipe, const gpu::ExportAdjustments* adjustments,
    const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize, const ExportProgress& progress,
    const std::optional<imaging::ExportContext>& context,
    const std::optional<export_records::PhotoTexts>& texts,
    const std::optional<std::vector<export_records::DrawShape>>& drawings) {
  // A failed render returns here, before any folder or file is created for the output.
  ZV_TRY(auto rendered, render_export_jpeg(source, recipe, adjustments, transforms, anonymize,
                                           progress, texts, drawings));
  return write_export_jpeg(rendered, output, recipe, progress, context);
}

}  // namespace zv::export_processor
