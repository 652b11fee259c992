// Picture operations of the export steps, on packed 8-bit images (RGBA with straight alpha, or
// RGB), rows top to bottom. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/ingest/image.h"

namespace zv::export_processor {

// The largest side an exported picture may have (the JPEG format's limit).
inline constexpr std::uint32_t kMaxExportSide = 65535;

// Refuses a picture with a side above kMaxExportSide, before any buffer of that size is made:
// "Taille d'export trop grande : {w}x{h} (65535 pixels au plus par côté)".
Status check_export_size(std::uint64_t width, std::uint64_t height);

// A width × height picture filled with `fill` (R in the lowest byte), into which the part of
// `src` that the rectangle at (x, y) overlaps is copied at its place (pixel (u, v) of the source
// lands at (u − x, v − y)). The rectangle may lie partly or wholly outside the source. `src.rgba`
// must hold src.width × src.height × 4 bytes. Never fails; the caller bounds the size.
ingest::RgbaImage crop_with_fill(const ingest::RgbaImage& src, std::int64_t x, std::int64_t y,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t fill);

// One byte per whole group of 4 bytes: 1 where the fourth (alpha) is 0, else 0.
std::vector<std::uint8_t> transparent_pixel_mask(std::span<const std::uint8_t> rgba);

}  // namespace zv::export_processor
