// Picture operations of the export steps, on packed 8-bit images (RGBA with straight alpha, or
// RGB), rows top to bottom. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/image.h"

namespace zv::imaging {

// The largest side an exported picture may have (the JPEG format's limit).
inline constexpr std::uint32_t kMaxExportSide = 65535;

// Refuses a picture with a side above kMaxExportSide, before any buffer of that size is made:
// "Taille d'export trop grande : {w}x{h} (65535 pixels au plus par côté)".
Status check_export_size(std::uint64_t width, std::uint64_t height);

// A width × height picture filled with `fill` (R in the lowest byte), into which the part of
// `src` that the rectangle at (x, y) overlaps is copied at its place (pixel (u, v) of the source
// lands at (u − x, v − y)). The rectangle may lie partly or wholly outside the source. `src.rgba`
// must hold src.width × src.height × 4 bytes. Never fails; the caller bounds the size.
imaging::RgbaImage crop_with_fill(const imaging::RgbaImage& src, std::int64_t x, std::int64_t y,
                                  std::uint32_t width, std::uint32_t height, std::uint32_t fill);

// One byte per whole group of 4 bytes: 1 where the fourth (alpha) is 0, else 0.
std::vector<std::uint8_t> transparent_pixel_mask(std::span<const std::uint8_t> rgba);

// The RGBA picture resampled to exactly new_w × new_h with the Lanczos filter of radius 3,
// colour weighed by alpha before filtering and divided after. Fails with "Source image error: " +
// reason when `rgba` is not width × height × 4 bytes, "Resize error: " + reason otherwise.
Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t new_w, std::uint32_t new_h);

// A new RGB picture sharpened with the four-neighbour kernel at k = min(amount / 100, 1): each
// channel becomes c(1 + 4k) − k(n + s + e + w), the borders repeating the edge pixel, clamped and
// cut to 0..255. `rgb` must hold width × height × 3 bytes.
std::vector<std::uint8_t> sharpen_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height, std::int32_t amount);

// The picture turned by `degrees` (clockwise on screen for positive angles) about its centre, on
// the smallest canvas that holds it; what lies outside the picture is transparent black. Cubic
// convolution (Keys, a = −0.5) with the edge pixels repeated; an angle of 0 gives an exact copy.
// One thread per band of rows, one band per logical processor, all joined before it returns (a
// band whose thread cannot start is done on the calling thread). `src.rgba` must hold
// width × height × 4 bytes; the caller bounds the canvas size.
imaging::RgbaImage rotate_rgba_fine(const imaging::RgbaImage& src, float degrees);

// The canvas size rotate_rgba_fine makes for a width × height picture.
std::pair<std::uint32_t, std::uint32_t> fine_rotation_canvas(std::uint32_t width,
                                                             std::uint32_t height, float degrees);

}  // namespace zv::imaging
