// A small develop preset for decoded RAW pixels: four sliders and a tone curve, applied before
// any colour conversion, orientation or resizing. No import passes one today.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zv::imaging {

struct RawDevelopPreset {
  float brightness = 0;  // levels added: trunc(brightness * 2.55)
  float contrast = 0;    // factor (contrast + 100) / 100 around level 128
  float saturation = 0;  // factor (saturation + 100) / 100 around the pixel's luma
  float exposure = 0;    // stops: factor 2^exposure
  // (x, y) in [0, 1], x ascending; used only with at least 2 points.
  std::optional<std::vector<std::pair<float, float>>> curve;
};

// Changes the first width * height * 3 bytes of `rgb` in place (the buffer must hold at least
// that many). Cannot fail, logs nothing, allocates only two 256-entry tables; runs on the
// calling thread.
void apply_raw_develop_preset(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                              const RawDevelopPreset& preset);

}  // namespace zv::imaging
