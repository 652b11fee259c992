// Scaling of packed 8-bit RGB images: the box a proxy or thumbnail must fit in, and a
// separable convolution resizer. Blocking, stateless, callable from any thread; the resizer
// spreads its rows over the data-parallel pool.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::ingest {

enum class ResizeFilter {
  CatmullRom,  // cubic, support 2
  Lanczos3,    // windowed sinc, support 3
};

// The size of a width × height image scaled down to fit a limit × limit box, aspect kept:
// never enlarged, sides rounded half away from zero, at least 1 (4000 × 3000 in 1920 gives
// 1920 × 1440; 100000 × 10 in 512 gives 512 × 1).
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit);

// Convolution resize from src_w × src_h to dst_w × dst_h (no cropping), also when the sizes
// are equal. Fails with "Source image error: …" when `pixels` is not src_w × src_h × 3 bytes,
// and "Resize error: …" when an empty source is to fill a non-empty target.
Result<std::vector<std::uint8_t>> resize_rgb8(std::span<const std::uint8_t> pixels,
                                              std::uint32_t src_w, std::uint32_t src_h,
                                              std::uint32_t dst_w, std::uint32_t dst_h,
                                              ResizeFilter filter);

}  // namespace zv::ingest
