// What the mask commands answer while a mask is edited, on a reduced copy of the photo's proxy
// kept in a one-entry cache: which HSL ranges the masked area holds, the mask as a PNG overlay,
// and the Lab colour under a point.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/result.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::local_masks {

// The proxy decoded, fitted to 1024 on its longer side (smaller ones enlarged), RGBA.
struct MaskProxy {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// From the cache when the same path, file size and modification time were loaded last; else
// decoded (without the cache's lock) and stored. Fails with "lecture de {path} : {reason}".
Result<std::shared_ptr<const MaskProxy>> load_mask_proxy(const std::filesystem::path& path);
// How many proxies load_mask_proxy has decoded in this process.
std::uint64_t mask_proxy_decodes();

// The presence 0..1 of each of the eight HSL ranges (reds … magentas), weighed by `weights`
// (a byte per pixel; every pixel counts fully without one).
std::array<float, 8> hsl_band_presence(std::span<const std::uint8_t> rgba,
                                       std::optional<std::span<const std::uint8_t>> weights);
// A one-pixel yellow line inside the mask's edge and a dark one just outside it.
std::vector<std::uint8_t> mask_contour_overlay(std::span<const std::uint8_t> plane,
                                               std::uint32_t width, std::uint32_t height);
Lab sample_picked_lab(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      float x, float y);
// RGBA as the bytes of a PNG file (8-bit RGBA).
Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                  std::uint32_t width, std::uint32_t height);
// RGBA as a PNG data URL: "data:image/png;base64,…".
Result<std::string> png_data_url(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height);

// local_hsl_presence, local_mask_preview, local_mask_pick_color.
void register_commands(cmd::Registry& r);

}  // namespace zv::local_masks
