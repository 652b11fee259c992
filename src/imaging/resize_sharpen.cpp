/*
 * Resizes RGBA pixels through the shared resampler and sharpens packed RGB with a five-point
 * kernel. Neither function changes its input: each returns a new result, and they share no state.
 * Sharpening reads only the source while writing a copy, so an already sharpened pixel never feeds
 * its neighbours.
 */
#include <algorithm>

#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {

Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t new_w, std::uint32_t new_h) {
  return imaging::resize_rgba8(rgba, width, height, new_w, new_h, imaging::ResizeFilter::Lanczos3,
                               imaging::ResizeAlpha::Premultiplied);
}

std::vector<std::uint8_t> sharpen_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height, std::int32_t amount) {
  std::vector<std::uint8_t> out(rgb.begin(),
                                rgb.begin() + std::ptrdiff_t(std::size_t(width) * height * 3));
  // Must come before the loops, which take the address of the first pixel of each row.
  if (width == 0 || height == 0) return out;
  const float k = std::min(float(amount) / 100.0f, 1.0f);
  // The weights sum to 1, so flat areas keep their value. With amount 50, k is 0.5 and centre 3: a
  // 100 among four 90s gives 300 - 180 = 120.
  const float centre = 1 + 4 * k;
  const std::size_t stride = std::size_t(width) * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = &rgb[y * stride];
    // Past an edge the border pixel stands in for its missing neighbour; the same holds below,
    // left and right.
    const std::uint8_t* up = &rgb[(y == 0 ? 0 : y - 1) * stride];
    const std::uint8_t* down = &rgb[(y + 1 == height ? y : y + 1) * stride];
    std::uint8_t* o = &out[y * stride];
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t(x) * 3;
      const std::size_t l = std::size_t(x == 0 ? 0 : x - 1) * 3;
      const std::size_t r = std::size_t(x + 1 == width ? x : x + 1) * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        const float v = float(row[i + c]) * centre - k * (float(up[i + c]) + float(down[i + c]) +
                                                          float(row[r + c]) + float(row[l + c]));
        // Clamped before the cast, which then drops the fraction: 120.9 becomes 120.
        o[i + c] = v >= 255 ? 255 : v <= 0 ? 0 : std::uint8_t(v);
      }
    }
  }
  return out;
}

}  // namespace zv::imaging
