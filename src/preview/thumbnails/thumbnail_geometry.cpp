// The thumbnail's geometry on the CPU, in the order crop (with its straightening), mirrors,
// quarter turn.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zelvio/core/log.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

namespace zv::preview {
namespace {

// Crops, mirrors and turns RGBA images in memory. apply_thumbnail_geometry is the single path for
// photos and masks alike, so equal arguments and equal sizes give pictures that still line up
// pixel for pixel. A crop that selects nothing hands back its input, and the later steps then work
// on the full image. This log target serves the crop messages; the mirrors and turns log nothing.
constexpr const char* kTarget = "zelvio_lib::gpu::thumbnail";

using imaging::RgbaImage;

// Float to integer with saturation, since a plain cast of a value out of range is undefined. The
// fraction is dropped: 3.9 gives 3.
std::uint32_t u32(float v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // The literal rounds to 2^32 as a float, so every float below it fits the cast.
  if (v >= 4294967295.0f) return 4294967295u;
  return std::uint32_t(v);
}

// Rounds down, not toward zero: -0.5 gives -1, where a cast would give 0. Padded crops need this
// because their origin may be negative.
std::int64_t floor_i64(float v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(double(v));
  if (f <= double(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  // The maximum becomes 2^63 as a double, one more than the type holds, hence >= before the cast.
  if (f >= double(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(f);
}

// Copies row by row with no bounds checks: the rectangle must lie inside src and must not be
// empty. apply_crop clamps it and returns early on a zero side.
RgbaImage region(const RgbaImage& src, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                 std::uint32_t h) {
  RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(&src.rgba[(std::size_t(y0 + y) * src.width + x0) * 4], std::size_t(w) * 4,
                &out.rgba[std::size_t(y) * w * 4]);
  return out;
}

// The image pasted in the middle of its rotated bounding box, which is then turned about its
// centre by `theta` (clockwise on screen when positive), bilinear; what comes from outside the
// canvas is `fill`.
RgbaImage straighten(const RgbaImage& img, float theta, const std::uint8_t fill[4]) {
  const std::uint32_t W = img.width, H = img.height;
  const float c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
  // The box that holds the turned image: 60 × 40 at 2° needs 59.96 + 1.40 = 61.36, so 62 wide, and
  // 2.09 + 39.98 = 42.07, so 43 high.
  const std::uint32_t Wc = u32(std::ceil(c * float(W) + s * float(H)));
  const std::uint32_t Hc = u32(std::ceil(s * float(W) + c * float(H)));
  // Integer division: with 3 spare rows (43 - 40) one goes above and two below.
  const std::int64_t ox = (std::int64_t(Wc) - W) / 2, oy = (std::int64_t(Hc) - H) / 2;
  // Canvas pixel (cx, cy): the image where it lies, else the fill.
  auto canvas = [&](std::int64_t cx, std::int64_t cy, int ch) -> float {
    const std::int64_t ix = cx - ox, iy = cy - oy;
    if (ix < 0 || iy < 0 || ix >= W || iy >= H) return fill[ch];
    return img.rgba[(std::size_t(iy) * W + std::size_t(ix)) * 4 + ch];
  };
  RgbaImage out{Wc, Hc, std::vector<std::uint8_t>(std::size_t(Wc) * Hc * 4)};
  const float cx = float(Wc) * 0.5f, cy = float(Hc) * 0.5f;
  const float cs = std::cos(theta), sn = std::sin(theta);
  for (std::uint32_t y = 0; y < Hc; ++y)
    for (std::uint32_t x = 0; x < Wc; ++x) {
      // The 0.5 takes the pixel's centre, measured from the canvas centre.
      const float dx = float(x) + 0.5f - cx, dy = float(y) + 0.5f - cy;
      // Inverse of a clockwise turn on screen (y down).
      const float sx = cs * dx + sn * dy + cx, sy = -sn * dx + cs * dy + cy;
      std::uint8_t* o = &out.rgba[(std::size_t(y) * Wc + x) * 4];
      // Also keeps the coordinates below within one pixel of the canvas.
      if (sx < 0 || sy < 0 || sx >= float(Wc) || sy >= float(Hc)) {
        std::copy_n(fill, 4, o);
        continue;
      }
      // Back from centres to pixel indices: at angle 0, x = 0 gives sx = 0.5 and u = 0, so the
      // pixel is read unblended.
      const float u = sx - 0.5f, v = sy - 0.5f;
      const std::int64_t x0 = std::int64_t(std::floor(u)), y0 = std::int64_t(std::floor(v));
      const float fx = u - float(x0), fy = v - float(y0);
      // Within half a pixel of the border one neighbour falls outside, as -1 or Wc; the edge pixel
      // stands in for it.
      auto clampx = [&](std::int64_t a) { return std::clamp<std::int64_t>(a, 0, Wc - 1); };
      auto clampy = [&](std::int64_t a) { return std::clamp<std::int64_t>(a, 0, Hc - 1); };
      for (int ch = 0; ch < 4; ++ch) {
        const float a = canvas(clampx(x0), clampy(y0), ch),
                    b = canvas(clampx(x0 + 1), clampy(y0), ch);
        const float cc = canvas(clampx(x0), clampy(y0 + 1), ch),
                    d = canvas(clampx(x0 + 1), clampy(y0 + 1), ch);
        const float top = a + (b - a) * fx, bottom = cc + (d - cc) * fx;
        // Alpha is blended like the colours, so with a transparent fill the photo's edge becomes
        // partly transparent.
        o[ch] = std::uint8_t(std::clamp(std::lround(top + (bottom - top) * fy), 0l, 255l));
      }
    }
  return out;
}

RgbaImage apply_crop(RgbaImage img, const geometry_model::CropData& crop) {
  const float a = crop.rotation_angle;
  // Strictly greater: exactly 0.1 is not straightened.
  const bool straightened = std::fabs(a) > 0.1f;
  const float theta = a * 3.1415927f / 180.0f;
  if (crop.pad_outside) {
    static constexpr std::uint8_t kClear[4] = {0, 0, 0, 0};
    if (straightened) img = straighten(img, theta, kClear);
    // At least one pixel a side, so a padded crop always has a result; a width of 0.4 gives 1.
    const std::uint32_t w = std::max(1u, u32(crop.width)), h = std::max(1u, u32(crop.height));
    img = imaging::crop_with_fill(img, floor_i64(crop.x), floor_i64(crop.y), w, h, 0);
    ZV_INFO(kTarget, "[GPU Thumbnail] Crop comblé appliqué: {}x{} @ ({},{})", w, h, crop.x, crop.y);
    return img;
  }
  ZV_INFO(kTarget,
          "[GPU Thumbnail] Crop reçu: x={}, y={}, w={}, h={}, rotation_angle={}° (abs={}, "
          "seuil=0.1)",
          crop.x, crop.y, crop.width, crop.height, a, std::fabs(a));
  if (straightened) {
    static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
    // Kept apart from img, so that the refusal below can return the picture unturned. The crop's
    // coordinates refer to this enlarged canvas, not to the photo.
    RgbaImage canvas = straighten(img, theta, kBlack);
    // The origin is limited first, so that width - x0 cannot wrap below zero. At x = 62 on a
    // canvas 62 wide, no columns are left and the crop is refused.
    const std::uint32_t x0 = std::min(u32(crop.x), canvas.width);
    const std::uint32_t y0 = std::min(u32(crop.y), canvas.height);
    const std::uint32_t w = std::min(u32(crop.width), canvas.width - x0);
    const std::uint32_t h = std::min(u32(crop.height), canvas.height - y0);
    if (w == 0 || h == 0) return img;
    ZV_INFO(kTarget, "[GPU Thumbnail] Crop+rotation appliqué: {}x{} @ ({},{}) angle={}°", w, h, x0,
            y0, a);
    return region(canvas, x0, y0, w, h);
  }
  const std::uint32_t x0 = std::min(u32(crop.x), img.width);
  const std::uint32_t y0 = std::min(u32(crop.y), img.height);
  const std::uint32_t w = std::min(u32(crop.width), img.width - x0);
  const std::uint32_t h = std::min(u32(crop.height), img.height - y0);
  if (w == 0 || h == 0) return img;
  ZV_INFO(kTarget, "[GPU Thumbnail] Crop appliqué: {}x{} @ ({},{})", w, h, x0, y0);
  return region(img, x0, y0, w, h);
}

void mirror_h(RgbaImage& img) {
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::uint8_t* row = &img.rgba[std::size_t(y) * img.width * 4];
    // b is one past the right partner; the loop stops when the two meet, and the middle column of
    // an odd width stays.
    for (std::uint32_t a = 0, b = img.width; a + 1 < b; ++a, --b)
      std::swap_ranges(row + std::size_t(a) * 4, row + std::size_t(a) * 4 + 4,
                       row + std::size_t(b - 1) * 4);
  }
}

void mirror_v(RgbaImage& img) {
  const std::size_t stride = std::size_t(img.width) * 4;
  // Half the rows, rounded down: each swap settles two, and an odd middle row stays.
  for (std::uint32_t y = 0; y < img.height / 2; ++y)
    std::swap_ranges(img.rgba.begin() + y * stride, img.rgba.begin() + (y + 1) * stride,
                     img.rgba.begin() + (img.height - 1 - y) * stride);
}

// 90: clockwise, 180, 270: counter-clockwise.
RgbaImage quarter_turn(const RgbaImage& img, int degrees) {
  const std::uint32_t W = img.width, H = img.height;
  // Turns by 90 and 270 exchange the sides; any value but 90 and 180 is handled as 270.
  const bool swap = degrees != 180;
  RgbaImage out{swap ? H : W, swap ? W : H, std::vector<std::uint8_t>(img.rgba.size())};
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      // Where the source pixel lands. In a 9 × 6 image, (0, 0) goes to (5, 0) for 90, (8, 5) for
      // 180 and (0, 8) for 270.
      std::uint32_t nx, ny;
      if (degrees == 90)
        nx = H - 1 - y, ny = x;
      else if (degrees == 180)
        nx = W - 1 - x, ny = H - 1 - y;
      else
        nx = y, ny = W - 1 - x;
      std::copy_n(&img.rgba[(std::size_t(y) * W + x) * 4], 4,
                  &out.rgba[(std::size_t(ny) * out.width + nx) * 4]);
    }
  return out;
}

// Gives 0 to 359. 100 / 90 rounds to 1, so 90; -90 becomes 270. Huge values saturate before the
// cast: 2147483647 % 360 = 127, which matches no quarter turn, so the caller leaves the image as
// it is.
int quarter_turn_degrees(double rotation) {
  const double q = std::round(rotation / 90.0) * 90.0;
  std::int32_t d = 0;
  if (std::isnan(q))
    d = 0;
  else if (q >= 2147483647.0)
    d = 2147483647;
  else if (q <= -2147483648.0)
    d = std::numeric_limits<std::int32_t>::min();
  else
    d = std::int32_t(q);
  int r = d % 360;
  // The remainder of a negative number is negative in C++.
  return r < 0 ? r + 360 : r;
}

}  // namespace

RgbaImage apply_thumbnail_geometry(RgbaImage image, double rotation, bool flip_h, bool flip_v,
                                   const std::optional<geometry_model::CropData>& crop) {
  // First, because the crop is given in pixels of the picture before mirrors and turn.
  if (crop) image = apply_crop(std::move(image), *crop);
  if (flip_h) mirror_h(image);
  if (flip_v) mirror_v(image);
  // Comes after the mirrors: a mirror followed by a turn by 90 differs from the reverse order. A
  // NaN fails this comparison and turns nothing.
  if (std::fabs(rotation) > 0.1) {
    const int q = quarter_turn_degrees(rotation);
    if (q == 90 || q == 180 || q == 270) image = quarter_turn(image, q);
  }
  return image;
}

// A skipped raster leaves no gap, so an index in the result may differ from the index in
// `rasters`.
std::vector<RgbaImage> transform_mask_rasters(const std::vector<std::vector<std::uint8_t>>& rasters,
                                              std::uint32_t width, std::uint32_t height,
                                              double rotation, bool flip_h, bool flip_v,
                                              const std::optional<geometry_model::CropData>& crop) {
  std::vector<RgbaImage> out;
  // Widened before multiplying, so large sizes do not overflow 32 bits.
  const std::size_t need = std::size_t(width) * height * 4;
  for (const auto& r : rasters) {
    if (r.size() < need) continue;
    // Bytes beyond `need` are ignored, as the geometry relies on a buffer of exactly width ×
    // height × 4.
    RgbaImage img{width, height, std::vector<std::uint8_t>(r.begin(), r.begin() + need)};
    out.push_back(apply_thumbnail_geometry(std::move(img), rotation, flip_h, flip_v, crop));
  }
  return out;
}

}  // namespace zv::preview
