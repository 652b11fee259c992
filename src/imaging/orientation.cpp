/*
 * Turns and mirrors packed RGB8 pictures, following the EXIF orientation codes. Codes 2, 3 and 4
 * keep the dimensions and are done in place by swapping pixels or rows; codes 5 to 8 exchange
 * width and height, so remap copies them into a second buffer with one index formula per
 * transform. Rows have no padding, and the buffer must hold width x height x 3 bytes, as the loops
 * do not check it.
 */
#include "zelvio/imaging/orientation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace zv::imaging {

namespace {

inline void copy_px(const std::uint8_t* src, std::uint8_t* dst) {
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
}

inline void swap_px(std::uint8_t* a, std::uint8_t* b) {
  std::swap(a[0], b[0]);
  std::swap(a[1], b[1]);
  std::swap(a[2], b[2]);
}

// One pass over the source: pixel (x, y) lands at dst_index(x, y) of the new buffer.
template <class F>
std::vector<std::uint8_t> remap(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                std::uint32_t h, F dst_index) {
  // The transforms only move pixels, so the size in bytes stays the same. dst_index must give each
  // pixel a different place below w x h, since it is not checked.
  std::vector<std::uint8_t> dst(src.size(), 0);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src.data() + y * std::size_t(w) * 3;
    for (std::size_t x = 0; x < w; ++x) copy_px(row + x * 3, dst.data() + dst_index(x, y) * 3);
  }
  return dst;
}

}  // namespace

std::vector<std::uint8_t> rotate90_cw_rgb8(const std::vector<std::uint8_t>& pixels,
                                           std::uint32_t width, std::uint32_t height) {
  // The result is height pixels wide: column x becomes row x, read from the bottom up. In a 3x2
  // picture, pixel (0, 0) goes to 0 * 2 + 1 = 1, the top right corner of the 2x3 result.
  return remap(pixels, width, height,
               [&](std::size_t x, std::size_t y) { return x * height + (height - 1 - y); });
}

std::vector<std::uint8_t> rotate270_cw_rgb8(const std::vector<std::uint8_t>& pixels,
                                            std::uint32_t width, std::uint32_t height) {
  // The last column becomes the first row. In a 3x2 picture, pixel (0, 0) goes to 2 * 2 + 0 = 4,
  // the bottom left corner of the 2x3 result.
  return remap(pixels, width, height,
               [&](std::size_t x, std::size_t y) { return (width - 1 - x) * height + y; });
}

std::vector<std::uint8_t> rotate180_rgb8(const std::vector<std::uint8_t>& pixels,
                                         std::uint32_t width, std::uint32_t height) {
  // Dimensions stay as they are: in a 3x2 picture, pixel (0, 0) goes to 1 * 3 + 2 = 5, the last
  // one.
  return remap(pixels, width, height, [&](std::size_t x, std::size_t y) {
    return (height - 1 - y) * std::size_t(width) + (width - 1 - x);
  });
}

RgbImage apply_orientation(RgbImage image, std::uint32_t orientation) {
  // Copied first because the cases below exchange the image's own fields, while the formulas need
  // the source dimensions.
  const std::uint32_t w = image.width, h = image.height;
  auto& px = image.rgb;
  std::printf("[ApplyOrientation] Orientation %u | dimensions: %ux%u\n", orientation, w, h);
  switch (orientation) {
    case 2:
      std::printf("[ApplyOrientation] Cas 2: HorizontalFlip (in-place)\n");
      for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = px.data() + y * std::size_t(w) * 3;
        // Stops at half the width, otherwise each pair would be swapped back. With a width of 5,
        // columns 0-4 and 1-3 are exchanged and column 2 stays.
        for (std::size_t x = 0; x < w / 2; ++x) swap_px(row + x * 3, row + (w - 1 - x) * 3);
      }
      break;
    case 3: {
      std::printf("[ApplyOrientation] Cas 3: Rotate180 (in-place)\n");
      // Reversing the order of all pixels is a half turn, so rows need no separate handling: of 6
      // pixels, 0-5, 1-4 and 2-3 change places.
      const std::size_t n = px.size() / 3;
      for (std::size_t i = 0; i < n / 2; ++i)
        swap_px(px.data() + i * 3, px.data() + (n - 1 - i) * 3);
      break;
    }
    case 4: {
      std::printf("[ApplyOrientation] Cas 4: VerticalFlip (in-place)\n");
      const std::size_t stride = std::size_t(w) * 3;
      // Exchanges whole rows from the outside in; the middle row of an odd height is left alone.
      for (std::size_t y = 0; y < h / 2; ++y)
        std::swap_ranges(px.begin() + y * stride, px.begin() + (y + 1) * stride,
                         px.begin() + (h - 1 - y) * stride);
      break;
    }
    case 5:
      std::printf("[ApplyOrientation] Cas 5: Transpose (90 + HFlip, une passe)\n");
      // Mirrors across the main diagonal: (2, 0) of a 3x2 picture lands at 2 * 2 + 0 = 4, row 2,
      // column 0. The old buffer is read until remap returns, so both exist at once.
      px = remap(px, w, h, [&](std::size_t x, std::size_t y) { return x * h + y; });
      std::swap(image.width, image.height);
      break;
    case 6:
      std::printf("[ApplyOrientation] Cas 6: Rotate90CW\n");
      px = rotate90_cw_rgb8(px, w, h);
      std::swap(image.width, image.height);
      break;
    case 7:
      std::printf("[ApplyOrientation] Cas 7: Transverse (270 + HFlip, une passe)\n");
      // Mirrors across the other diagonal: (0, 0) of a 3x2 picture lands at 2 * 2 + 1 = 5, the
      // last pixel.
      px = remap(px, w, h,
                 [&](std::size_t x, std::size_t y) { return (w - 1 - x) * h + (h - 1 - y); });
      std::swap(image.width, image.height);
      break;
    case 8:
      std::printf("[ApplyOrientation] Cas 8: Rotate270CW\n");
      px = rotate270_cw_rgb8(px, w, h);
      std::swap(image.width, image.height);
      break;
    // Code 1 and values outside 1 to 8 leave the picture as it is.
    default:
      std::printf("[ApplyOrientation] Cas %u: Pas de transformation (Normal ou autre)\n",
                  orientation);
      break;
  }
  std::printf("[ApplyOrientation] Résultat: %ux%u\n", image.width, image.height);
  return image;
}

}  // namespace zv::imaging
