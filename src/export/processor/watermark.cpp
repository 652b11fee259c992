// The recipe's watermark: one line of white text in the built-in font, or a picture scaled to a
// share of the width, at a preset or free position and the recipe's opacity.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "console.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/export/processor/annotations.h"
#include "zelvio/imaging/file_bytes.h"
#include "zelvio/imaging/font_raster.h"
#include "zelvio/imaging/picture_bytes.h"
#include "zelvio/imaging/resample.h"

namespace zv::export_processor {

namespace {

constexpr const char* kLog = "zelvio_lib::export::processor";
using export_records::WatermarkPosition;

// Halves go away from zero, 2.5 to 3 and -2.5 to -3. NaN gives 0 and large values saturate, since
// converting them to int directly would be undefined.
int round_half_away(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return r <= -2147483648.0 ? INT32_MIN : r >= 2147483647.0 ? INT32_MAX : int(r);
}

// Blends the text into a packed RGB buffer of three bytes per pixel. A font that does not open
// leaves the picture as it is instead of failing the export.
std::vector<std::uint8_t> text_watermark(std::vector<std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height,
                                         const export_records::ExportRecipe& r) {
  auto font = imaging::FontRaster::open(imaging::builtin_font_bytes());
  if (!font) {
    say("[ExportProcessor] Font not available, skipping watermark: police intégrée illisible");
    return rgb;
  }
  const std::string& text = *r.watermark_text;
  // The recipe's size is in thousandths of the picture width, so the text keeps its proportion at
  // every export size: 24 on a width of 2000 gives 48. It never goes below 6.
  const float s = std::max(float(r.watermark_font_size) * float(width) / 1000.0f, 6.0f);
  // Percent to 0..255, truncated: 50 gives 127.
  const int a = int(std::clamp(float(r.watermark_opacity) / 100.0f * 255.0f, 0.0f, 255.0f));
  // The box is an estimate, 0.6 of the size per byte of text, and not a measured width; ten ASCII
  // letters at size 48 reserve 288 pixels. It serves only to place the text.
  const int bw = round_half_away(0.6 * double(s) * double(text.size()));
  const int bh = round_half_away(s);
  const auto [left, top] =
      place_watermark_box(width, height, bw, bh, r.watermark_position, r.watermark_place);
  font->draw(text, s, left, top, [&](int x, int y, float coverage) {
    // The text may run past its estimated box or the picture, so each pixel is tested before it is
    // used as an index.
    if (x < 0 || y < 0 || std::uint32_t(x) >= width || std::uint32_t(y) >= height) return;
    const float k = coverage * float(a) / 255.0f;
    std::uint8_t* p = &rgb[(std::size_t(y) * width + std::size_t(x)) * 3];
    // Mixes towards white: with k = 0.5 a channel of 100 becomes 177.
    for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(float(p[c]) * (1 - k) + 255.0f * k);
  });
  return rgb;
}

// The watermark file as RGBA, each failure with its message (and its log line).
Result<imaging::LoadedImage> load_watermark(const std::string& path) {
  if (auto probe = check_regular_file(path); !probe) {
    const std::string why = probe.error();
    ZV_ERROR(kLog, "[ExportProcessor] Impossible d'ouvrir l'image watermark '{}': {}", path, why);
    return fail("Erreur chargement watermark image: " + why);
  }
  auto read = imaging::read_file_bytes(path);
  if (!read) {
    ZV_ERROR(kLog, "[ExportProcessor] Impossible de lire le format watermark '{}': {}", path,
             read.error());
    return fail("Erreur lecture watermark image: " + read.error());
  }
  const auto& bytes = *read;
  // The content decides before the name, so a PNG saved with a .jpg extension is decoded as PNG.
  // The extension counts only when the signature tells nothing.
  auto format = imaging::picture_format_from_signature(bytes);
  if (!format) format = imaging::picture_format_from_extension(path);
  // Starts as a failure, so an unrecognised format reaches the same error branch as a failed
  // decode.
  Result<imaging::LoadedImage> image = fail("format d'image non reconnu");
  // This format is decoded from the path; the others use the bytes already read.
  if (format == imaging::PictureFormat::OtherFile)
    image = imaging::decode_picture_file(path);
  else if (format)
    image = imaging::decode_picture_bytes(bytes, *format);
  if (!image) {
    ZV_ERROR(kLog, "[ExportProcessor] Impossible de décoder l'image watermark '{}': {}", path,
             image.error());
    return fail("Erreur décodage watermark image: " + image.error());
  }
  // picture_watermark steps through the pixels four bytes at a time, so it needs this conversion.
  return imaging::to_rgba(std::move(*image));
}

// Premultiplies, scales, places and blends the picture. Unlike the text watermark, a file that
// cannot be loaded is an error for the caller.
Result<std::vector<std::uint8_t>> picture_watermark(std::vector<std::uint8_t> rgb,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const export_records::ExportRecipe& r) {
  ZV_TRY(auto mark, load_watermark(*r.watermark_image_path));
  // Colours are multiplied by alpha before scaling; otherwise the hidden colour of transparent
  // pixels would bleed into the edges. Adding 127 rounds to nearest: 200 at alpha 128 gives 100.
  for (std::size_t i = 0; i < mark.px.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      mark.px[i + std::size_t(c)] =
          std::uint8_t((mark.px[i + std::size_t(c)] * mark.px[i + 3] + 127) / 255);
  // Must come before the height is worked out, which divides by the mark's width.
  if (mark.width == 0 || mark.height == 0) return rgb;
  // A scale of 100 means 15 % of the picture width: 300 pixels on 2000, and 150 at a scale of 50.
  const double tw_d = std::round(double(width) * (double(r.watermark_scale) / 100.0 * 0.15));
  const std::uint32_t tw = std::uint32_t(std::clamp(tw_d, 1.0, 65535.0));
  // Uses the rounded width, so the proportions follow the real target: a 400x200 mark at width 300
  // gets height 150.
  const double th_d = std::round(double(mark.height) * double(tw) / double(mark.width));
  const std::uint32_t th = std::uint32_t(std::clamp(th_d, 1.0, 65535.0));
  if (tw != mark.width || th != mark.height) {
    // Already premultiplied: the channels are filtered alike.
    ZV_TRY(auto scaled, imaging::resize_rgba8(mark.px, mark.width, mark.height, tw, th,
                                              imaging::ResizeFilter::Lanczos3));
    mark = {tw, th, 4, std::move(scaled)};
  }
  const auto [left, top] =
      place_watermark_box(width, height, int(tw), int(th), r.watermark_position, r.watermark_place);
  const float o = float(r.watermark_opacity) / 100.0f;
  for (std::uint32_t j = 0; j < th; ++j) {
    // A mark larger than the picture has a negative corner. The sum is taken in 64 bits, and rows
    // and columns outside are skipped.
    const std::int64_t y = std::int64_t(top) + j;
    if (y < 0 || y >= std::int64_t(height)) continue;
    for (std::uint32_t i = 0; i < tw; ++i) {
      const std::int64_t x = std::int64_t(left) + i;
      if (x < 0 || x >= std::int64_t(width)) continue;
      const std::uint8_t* m = &mark.px[(std::size_t(j) * tw + i) * 4];
      // The mark's share of the pixel, its own alpha times the recipe's opacity. Fully transparent
      // pixels leave the picture untouched.
      const float u = float(m[3]) / 255.0f * o;
      if (!(u > 0)) continue;
      std::uint8_t* p = &rgb[(std::size_t(y) * width + std::size_t(x)) * 3];
      // m is already multiplied by its alpha, so it takes only the opacity; using u would apply
      // alpha twice. Over 100, a mark channel of 128 with alpha 128 at half opacity gives 139.
      for (int c = 0; c < 3; ++c)
        p[c] = std::uint8_t(
            std::clamp(std::round(float(p[c]) * (1 - u) + float(m[c]) * o), 0.0f, 255.0f));
    }
  }
  return rgb;
}

}  // namespace

// Returns the top left corner of a w by h box. It can be negative when the box does not fit, so
// callers must clip.
std::pair<int, int> place_watermark_box(std::uint32_t width, std::uint32_t height, int w, int h,
                                        WatermarkPosition position,
                                        const std::optional<std::pair<float, float>>& place) {
  const int W = int(std::min<std::uint32_t>(width, INT32_MAX)),
            H = int(std::min<std::uint32_t>(height, INT32_MAX));
  // The margin is 2 % of the width, at least 2 pixels, and serves both axes.
  const int m = std::max(round_half_away(0.02 * double(width)), 2);
  // A free place overrides the preset position. Each share runs over the room between the margins:
  // size 1000, box 200 and margin 20 leave 760, so 0.5 gives 400 and 1 gives 780.
  if (place) {
    const auto along = [&](int size, int box, float t) {
      const float free = float(size) - float(box) - 2.0f * float(m);
      if (free >= 0) return round_half_away(double(float(m) + free * std::clamp(t, 0.0f, 1.0f)));
      // Without room for both margins the box is centred and the share is ignored.
      return round_half_away(double((float(size) - float(box)) / 2.0f));
    };
    return {along(W, w, place->first), along(H, h, place->second)};
  }
  // Computed in 64 bits, because a small picture minus a very large box could overflow int.
  const long long left = m, centre = (static_cast<long long>(W) - w) / 2,
                  right = static_cast<long long>(W) - w - m;
  const long long top = m, middle = (static_cast<long long>(H) - h) / 2,
                  bottom = static_cast<long long>(H) - h - m;
  const auto clamp32 = [](long long v) {
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  // Bottom right is the starting value, which is why its case below has nothing to assign.
  long long x = right, y = bottom;
  switch (position) {
    case WatermarkPosition::top_left:
      x = left, y = top;
      break;
    case WatermarkPosition::top_center:
      x = centre, y = top;
      break;
    case WatermarkPosition::top_right:
      x = right, y = top;
      break;
    case WatermarkPosition::middle_left:
      x = left, y = middle;
      break;
    case WatermarkPosition::center:
      x = centre, y = middle;
      break;
    case WatermarkPosition::middle_right:
      x = right, y = middle;
      break;
    case WatermarkPosition::bottom_left:
      x = left, y = bottom;
      break;
    case WatermarkPosition::bottom_center:
      x = centre, y = bottom;
      break;
    case WatermarkPosition::bottom_right:
      break;
  }
  return {clamp32(x), clamp32(y)};
}

Result<std::vector<std::uint8_t>> apply_watermark(std::vector<std::uint8_t> rgb,
                                                  std::uint32_t width, std::uint32_t height,
                                                  const export_records::ExportRecipe& recipe) {
  using export_records::WatermarkType;
  // A buffer too short for its stated size, or an empty picture, comes back unchanged; the drawing
  // code indexes by width and height and relies on this check.
  if (rgb.size() / 3 < std::uint64_t(width) * height || width == 0 || height == 0) return rgb;
  // The chosen type needs its own non-empty field. A text recipe without text does not fall back
  // to a picture, and the other way round; the buffer is then returned as it came.
  if (recipe.watermark_type == WatermarkType::text && recipe.watermark_text &&
      !recipe.watermark_text->empty())
    return text_watermark(std::move(rgb), width, height, recipe);
  if (recipe.watermark_type == WatermarkType::image && recipe.watermark_image_path &&
      !recipe.watermark_image_path->empty())
    return picture_watermark(std::move(rgb), width, height, recipe);
  return rgb;
}

}  // namespace zv::export_processor
