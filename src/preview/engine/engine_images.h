// The image operations of other subsystems that the engine runs, in the engine's own types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine_internal.h"

namespace zv::preview::engine {

// The proxy's upright RGBA pixels.
Result<DecodedImage> load_proxy_rgba(const std::string& path);
// Spot healing in place; nothing for an empty list.
void heal_rgba(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
               const std::vector<HealSpot>& spots);
// RGB to RGBA with alpha 255.
std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb);
// An original shrunk for the GPU (a convolution filter).
Result<std::vector<std::uint8_t>> resize_rgba_for_preview(std::span<const std::uint8_t> rgba,
                                                          std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t dw, std::uint32_t dh);
// The colour copy at mask raster size (triangle filter).
Result<std::vector<std::uint8_t>> resize_rgba_triangle(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t dw, std::uint32_t dh);
// One mask's coverage plane of width × height.
std::vector<std::uint8_t> rasterize_mask(const LocalMask& mask, std::uint32_t width,
                                         std::uint32_t height,
                                         const std::vector<std::uint8_t>* colour_rgba);

// Linux keeps 15 bytes of a thread's name: a longer name loses its "zelvio-" prefix there.
void name_this_thread(const char* name);

}  // namespace zv::preview::engine
