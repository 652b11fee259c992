// The APP2 "ICC_PROFILE" segments of a JPEG, carried from one file to another, and whether a
// JPEG file is whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::geometry {

// The whole ICC segments (marker, length and content) found before the scan, in file order.
// "Failed to parse JPEG: …" for bytes that are not a JPEG.
Result<std::vector<std::vector<std::uint8_t>>> jpeg_icc_segments(
    std::span<const std::uint8_t> jpeg);

// `jpeg` with its own ICC segments replaced by `segments` (none: the result has no profile),
// placed where the first of its own stood, else after its leading APP0 segments.
Result<std::vector<std::uint8_t>> replace_jpeg_icc_segments(
    std::span<const std::uint8_t> jpeg, const std::vector<std::vector<std::uint8_t>>& segments);

// True when the bytes after the scan end with the EOI marker (trailing zero bytes allowed): a
// file cut short lacks it even where a tolerant decoder still answers pixels.
bool jpeg_is_complete(std::span<const std::uint8_t> jpeg);

}  // namespace zv::geometry
