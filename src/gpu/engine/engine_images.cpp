/*
 * Prepares 8-bit pixel buffers: one helper expands packed RGB to opaque RGBA, and the other two
 * hand RGBA data to the ingest resampler with different filters.
 */
#include "engine_images.h"

#include "zelvio/ingest/resample.h"

namespace zv::gpu::engine {

std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb) {
  // A trailing partial pixel is dropped: 7 input bytes give 7 / 3 * 4 = 8 output bytes, and the
  // loop bound i + 2 stops before the seventh byte.
  std::vector<std::uint8_t> out(rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i + 2 < rgb.size(); i += 3, j += 4) {
    out[j] = rgb[i];
    out[j + 1] = rgb[i + 1];
    out[j + 2] = rgb[i + 2];
    out[j + 3] = 255;
  }
  return out;
}

Result<std::vector<std::uint8_t>> resize_rgba_for_preview(std::span<const std::uint8_t> rgba,
                                                          std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t dw, std::uint32_t dh) {
  return ingest::resize_rgba8(rgba, w, h, dw, dh, ingest::ResizeFilter::Lanczos3);
}

Result<std::vector<std::uint8_t>> resize_rgba_triangle(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t dw, std::uint32_t dh) {
  // `first` needs at least w * h * 4 bytes in the span and cuts off what follows them. The product
  // is widened before it can overflow 32 bits.
  return ingest::resize_rgba8(rgba.first(std::size_t(w) * h * 4), w, h, dw, dh,
                              ingest::ResizeFilter::Triangle);
}

}  // namespace zv::gpu::engine
