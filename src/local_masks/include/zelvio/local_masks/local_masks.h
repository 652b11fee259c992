// Local masks as 8-bit coverage planes: one mask at a given size, a list of masks at a bounded
// working size packed four to an RGBA image, their unpacking, and the colour operations masks
// and look matching share (8-bit sRGB and linear RGB to CIE L*a*b*, D65). Pure functions; any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelvio/gpu/model/local_mask.h"

namespace zv::local_masks {

using gpu::LocalMask;

struct Lab {
  float l = 0, a = 0, b = 0;
};

// v / 12.92 up to 0.04045, else ((v + 0.055) / 1.055)^2.4; no clamping.
float srgb_to_linear(float v);
// Channels clamped to 0..1, then CIE L*a*b* with the D65 white.
Lab linear_rgb_to_lab(float r, float g, float b);
Lab srgb8_to_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// sqrt(0.25 ΔL² + Δa² + Δb²): lightness weighs a quarter.
float mask_colour_distance(const Lab& p, const Lab& q);

// The mean Lab of the pixels of an RGBA image within the disc of integer radius `rho` around
// (cx, cy), cut at the image; (50, 0, 0) when the disc holds no pixel.
Lab mean_lab_in_disc(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     std::int64_t cx, std::int64_t cy, std::int64_t rho);

// Two rounds of a horizontal then a vertical running mean of radius b, each mean over the
// values inside the plane; b < 1 leaves the plane as it is.
void smooth_plane(std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                  std::int64_t b);

// One mask's plane, width × height bytes. `image` (RGBA of the same size) serves colour
// selections and colour-aware strokes; one shorter than width × height × 4 counts as absent.
std::vector<std::uint8_t> rasterize_local_mask(const LocalMask& mask, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const std::uint8_t> image);

// The masks rendered at most `max_side` pixels on the longer side, brought back to
// width × height, packed in list order: mask k in channel k mod 4 of image k / 4.
std::vector<std::vector<std::uint8_t>> rasterize_local_masks(std::span<const LocalMask> masks,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::span<const std::uint8_t> image,
                                                             std::uint32_t max_side);

// The planes of masks first..end − 1 from packed images (an index without an image gives a
// plane of zeros of the packed size).
std::vector<std::vector<std::uint8_t>> split_mask_channels(
    const std::vector<std::vector<std::uint8_t>>& packed, std::size_t first, std::size_t end);

}  // namespace zv::local_masks
