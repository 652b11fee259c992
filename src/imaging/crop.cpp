#include <algorithm>
#include <cstring>

#include "zelvio/imaging/image_ops.h"

namespace zv::imaging {

Status check_export_size(std::uint64_t width, std::uint64_t height) {
  if (width <= kMaxExportSide && height <= kMaxExportSide) return {};
  return fail("Taille d'export trop grande : " + std::to_string(width) + "x" +
              std::to_string(height) + " (65535 pixels au plus par côté)");
}

imaging::RgbaImage crop_with_fill(const imaging::RgbaImage& src, std::int64_t x, std::int64_t y,
                                  std::uint32_t width, std::uint32_t height, std::uint32_t fill) {
  imaging::RgbaImage out{width, height, {}};
  const std::size_t count = std::size_t(width) * height;
  out.rgba.resize(count * 4);
  const std::uint8_t px[4] = {std::uint8_t(fill), std::uint8_t(fill >> 8), std::uint8_t(fill >> 16),
                              std::uint8_t(fill >> 24)};
  if (fill != 0)  // resize() has zeroed them otherwise
    for (std::size_t i = 0; i < count; ++i) std::memcpy(&out.rgba[i * 4], px, 4);
  // The overlap of [x, x + width) × [y, y + height) with the source, in source coordinates.
  const std::int64_t u0 = std::max<std::int64_t>(x, 0);
  const std::int64_t v0 = std::max<std::int64_t>(y, 0);
  const std::int64_t u1 = std::int64_t(std::min<__int128>(__int128(x) + width, src.width));
  const std::int64_t v1 = std::int64_t(std::min<__int128>(__int128(y) + height, src.height));
  if (u0 >= u1 || v0 >= v1) return out;
  const std::size_t row_bytes = std::size_t(u1 - u0) * 4;
  for (std::int64_t v = v0; v < v1; ++v) {
    const std::uint8_t* from = &src.rgba[(std::size_t(v) * src.width + std::size_t(u0)) * 4];
    std::uint8_t* to = &out.rgba[(std::size_t(v - y) * width + std::size_t(u0 - x)) * 4];
    std::memcpy(to, from, row_bytes);
  }
  return out;
}

std::vector<std::uint8_t> transparent_pixel_mask(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> mask(rgba.size() / 4);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = rgba[i * 4 + 3] == 0 ? 1 : 0;
  return mask;
}

}  // namespace zv::imaging
