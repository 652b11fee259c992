// Straightening by any angle. All geometry is single precision; each band of canvas rows is
// written by one thread, the source is shared read-only.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "zelvio/imaging/image_ops.h"

namespace zv::imaging {

namespace {

// Cosine and sine of one angle, computed once and copied to every band.
struct Turn {
  float c, s;
};

Turn turn_of(float degrees) {
  const float r = degrees * 0.017453292f;
  return {std::cos(r), std::sin(r)};
}

// Float to integer without an out-of-range cast. The negated test sends NaN to 0 along with
// negatives; the upper literal rounds to 2^32 as a float, so whatever passes below it fits.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0f ? 4294967295u : std::uint32_t(v);
}

// Keys' cubic convolution kernel, a = −0.5.
float keys(float t) {
  t = std::fabs(t);
  if (t < 1) return 1.5f * t * t * t - 2.5f * t * t + 1;
  if (t < 2) return -0.5f * t * t * t + 2.5f * t * t - 4 * t + 2;
  return 0;
}

std::uint8_t to_byte(float v) {
  const float r = std::round(v);  // half away from zero
  return r <= 0 ? 0 : r >= 255 ? 255 : std::uint8_t(r);
}

// Fills canvas rows y0 up to but not including y1. Bands must not overlap, since they run at once
// on the same output without a lock.
void fill_band(const imaging::RgbaImage& src, imaging::RgbaImage& out, Turn t, std::uint32_t y0,
               std::uint32_t y1) {
  const float w = float(src.width), h = float(src.height);
  const float half_w = w / 2, half_h = h / 2;
  const float out_half_w = float(out.width) / 2, out_half_h = float(out.height) / 2;
  const std::int64_t max_x = std::int64_t(src.width) - 1, max_y = std::int64_t(src.height) - 1;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float dy = float(y) + 0.5f - out_half_h;
    std::uint8_t* row = &out.rgba[std::size_t(y) * out.width * 4];
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const float dx = float(x) + 0.5f - out_half_w;
      // Inverse mapping: each canvas pixel centre is turned back about the two image centres to
      // find its source point, so the canvas gets no holes. At 90 degrees the point right of
      // centre reads from above it, a clockwise turn on screen.
      const float sx = t.c * dx + t.s * dy + half_w;
      const float sy = t.c * dy - t.s * dx + half_h;
      // Skipped pixels keep the zeros the canvas was created with, that is transparent black.
      if (sx < 0 || sy < 0 || sx > w || sy > h) continue;
      // From edge-based coordinates to pixel indices, where pixel 0 has its centre at 0.5. The
      // floor can therefore be -1, which the column and row clamps below bring back to 0.
      const float u = std::clamp(sx - 0.5f, -0.5f, w - 0.5f);
      const float v = std::clamp(sy - 0.5f, -0.5f, h - 0.5f);
      const float fi = std::floor(u), fj = std::floor(v);
      const float fx = u - fi, fy = v - fj;
      // Weights for the pixels at floor - 1 to floor + 2, by distance. Halfway between two pixels
      // they are -0.0625, 0.5625, 0.5625, -0.0625; the negative lobes can push a sum outside 0 to
      // 255, hence the clamp in to_byte.
      const float wx[4] = {keys(fx + 1), keys(fx), keys(1 - fx), keys(2 - fx)};
      const float wy[4] = {keys(fy + 1), keys(fy), keys(1 - fy), keys(2 - fy)};
      std::size_t cols[4];
      for (int k = 0; k < 4; ++k)
        cols[k] = std::size_t(std::clamp<std::int64_t>(std::int64_t(fi) - 1 + k, 0, max_x)) * 4;
      float acc[4] = {0, 0, 0, 0};
      for (int r = 0; r < 4; ++r) {
        const std::size_t ry =
            std::size_t(std::clamp<std::int64_t>(std::int64_t(fj) - 1 + r, 0, max_y));
        const std::uint8_t* srow = &src.rgba[ry * src.width * 4];
        for (int k = 0; k < 4; ++k) {
          const float weight = wy[r] * wx[k];
          const std::uint8_t* p = srow + cols[k];
          for (int ch = 0; ch < 4; ++ch) acc[ch] += weight * float(p[ch]);
        }
      }
      for (int ch = 0; ch < 4; ++ch) row[std::size_t(x) * 4 + std::size_t(ch)] = to_byte(acc[ch]);
    }
  }
}

}  // namespace

// Bounding box of the turned picture, rounded up: 100 x 50 at 45 degrees needs 150 x 0.7071 =
// 106.07, so 107 on both sides.
std::pair<std::uint32_t, std::uint32_t> fine_rotation_canvas(std::uint32_t width,
                                                             std::uint32_t height, float degrees) {
  const Turn t = turn_of(degrees);
  const float as = std::fabs(t.s), ac = std::fabs(t.c);
  return {saturate_u32(std::ceil(as * float(height) + ac * float(width))),
          saturate_u32(std::ceil(ac * float(height) + as * float(width)))};
}

imaging::RgbaImage rotate_rgba_fine(const imaging::RgbaImage& src, float degrees) {
  const auto [cw, ch] = fine_rotation_canvas(src.width, src.height, degrees);
  imaging::RgbaImage out{cw, ch, std::vector<std::uint8_t>(std::size_t(cw) * ch * 4)};
  // An empty source would give the clamps in fill_band an upper bound of -1, below their lower
  // one.
  if (src.width == 0 || src.height == 0 || cw == 0 || ch == 0) return out;
  const Turn t = turn_of(degrees);
  const std::uint32_t p = std::max(1u, std::thread::hardware_concurrency());
  // Rounded up so that there are at most p bands: 100 rows over 8 processors make seven bands of
  // 13 and a last one of 9.
  const std::uint32_t rows = ch < p ? 1 : (ch + p - 1) / p;
  std::vector<std::thread> workers;
  for (std::uint32_t y0 = 0; y0 < ch; y0 += rows) {
    const std::uint32_t y1 = std::min(ch, y0 + rows);
    // If the system refuses another thread, the band is filled here instead, so no row is left
    // out.
    try {
      workers.emplace_back(fill_band, std::cref(src), std::ref(out), t, y0, y1);
    } catch (const std::system_error&) {
      fill_band(src, out, t, y0, y1);
    }
  }
  // The workers hold references to src and out, so all must finish before out is returned.
  for (auto& w : workers) w.join();
  return out;
}

}  // namespace zv::imaging
