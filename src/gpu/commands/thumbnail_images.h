// The image algorithms the thumbnail renderer runs, in its own types.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/gpu/local_mask.h"

namespace zv::gpu::thumbnail {

void heal_rgba(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
               const std::vector<HealSpot>& spots);
// Four masks to an RGBA raster of width × height, in mask order.
std::vector<std::vector<std::uint8_t>> rasterize_masks(const std::vector<LocalMask>& masks,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const std::vector<std::uint8_t>& rgba,
                                                       std::uint32_t working_limit);
// One plane per mask, mask i from channel i mod 4 of raster i / 4.
std::vector<std::vector<std::uint8_t>> split_channels(
    const std::vector<std::vector<std::uint8_t>>& rasters, std::size_t count);

}  // namespace zv::gpu::thumbnail
