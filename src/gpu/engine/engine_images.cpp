#include "engine_images.h"

namespace zv::gpu::engine {

std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb) {
  std::vector<std::uint8_t> out(rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i + 2 < rgb.size(); i += 3, j += 4) {
    out[j] = rgb[i];
    out[j + 1] = rgb[i + 1];
    out[j + 2] = rgb[i + 2];
    out[j + 3] = 255;
  }
  return out;
}

}  // namespace zv::gpu::engine
