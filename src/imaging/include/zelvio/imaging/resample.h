// Scaling of packed 8-bit images (RGB, RGBA, single planes): the box a proxy or thumbnail must
// fit in, and a separable convolution resizer. Blocking, stateless, callable from any thread;
// the resizer spreads its rows over the data-parallel pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::imaging {

// Every kernel but Nearest and Box is widened by the reduction factor when shrinking, so that
// each source pixel contributes, and its weights are normalised per target pixel.
enum class ResizeFilter {
  Nearest,     // the source pixel that contains the target pixel's centre
  Box,         // area averaging: each source pixel weighs by its overlap with the target's
  Triangle,    // linear, max(0, 1 − |t|), support 1
  CatmullRom,  // cubic, support 2
  Gaussian,    // e^(−2t²) (sigma 0.5), support 3
  Lanczos3,    // windowed sinc, support 3
};

// How an RGBA resize treats alpha. Straight: the four channels are filtered alike and alone
// (packed mask planes, where alpha is a fourth plane). Premultiplied: colour is weighed by
// alpha before filtering and divided by it after, so transparent pixels lend no colour.
enum class ResizeAlpha { Straight, Premultiplied };

// The size of a width × height image scaled down to fit a limit × limit box, aspect kept:
// never enlarged, sides rounded half away from zero, at least 1 (4000 × 3000 in 1920 gives
// 1920 × 1440; 100000 × 10 in 512 gives 512 × 1).
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit);

// Convolution resize from src_w × src_h to dst_w × dst_h (no cropping); equal sizes give the
// pixels back unchanged, while an axis that keeps its size is still filtered. Fails with
// "Source image error: …" when `pixels` is not src_w × src_h × channels bytes, and
// "Resize error: …" when an empty source is to fill a non-empty target.
Result<std::vector<std::uint8_t>> resize_rgb8(std::span<const std::uint8_t> pixels,
                                              std::uint32_t src_w, std::uint32_t src_h,
                                              std::uint32_t dst_w, std::uint32_t dst_h,
                                              ResizeFilter filter);

// resize_rgb8 where the picture covers only the first extent_w × extent_h source pixels
// (fractions allowed): a reduced JPEG decode rounds its last column and row up.
Result<std::vector<std::uint8_t>> resize_rgb8_extent(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t src_w, std::uint32_t src_h,
                                                     double extent_w, double extent_h,
                                                     std::uint32_t dst_w, std::uint32_t dst_h,
                                                     ResizeFilter filter);
// resize_rgb8_extent fed its source a band of rows at a time, top to bottom, handing its rows on
// as soon as the source rows they need are in: the same pixels, holding only the source rows the
// filter still reaches. One thread feeds it; each band's rows are made on the data-parallel pool.
class RgbRowResizer {
 public:
  // `out` gets each run of finished rows (dst_w × 3 bytes each, lent for the call); false from
  // it stops the feeding.
  using RowsOut = std::function<bool(const std::uint8_t* rgb, std::uint32_t count)>;
  RgbRowResizer(std::uint32_t src_w, std::uint32_t src_h, double extent_w, double extent_h,
                std::uint32_t dst_w, std::uint32_t dst_h, ResizeFilter filter, RowsOut out);
  ~RgbRowResizer();
  // `count` source rows of src_w × 3 bytes. False when `out` stopped, or when more rows come
  // than src_h.
  bool rows(const std::uint8_t* rgb, std::uint32_t count);
  // True once every target row was handed on.
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Result<std::vector<std::uint8_t>> resize_rgba8(std::span<const std::uint8_t> pixels,
                                               std::uint32_t src_w, std::uint32_t src_h,
                                               std::uint32_t dst_w, std::uint32_t dst_h,
                                               ResizeFilter filter,
                                               ResizeAlpha alpha = ResizeAlpha::Straight);
// One byte per pixel (a mask plane).
Result<std::vector<std::uint8_t>> resize_plane8(std::span<const std::uint8_t> pixels,
                                                std::uint32_t src_w, std::uint32_t src_h,
                                                std::uint32_t dst_w, std::uint32_t dst_h,
                                                ResizeFilter filter);

}  // namespace zv::imaging
