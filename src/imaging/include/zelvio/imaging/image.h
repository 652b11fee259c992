// Decoded images as the ingest pipeline passes them between its steps.
#pragma once

#include <cstdint>
#include <vector>

namespace zv::imaging {

// 8-bit RGB, rows top to bottom, no padding: w * h * 3 bytes.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// 8-bit RGBA with straight alpha, rows top to bottom, no padding: w * h * 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace zv::imaging
