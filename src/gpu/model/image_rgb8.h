// Decoding an image file to 8-bit RGB, for HALD LUT images. PNG only for now: the other formats
// are recognised and refused until the image decoders of the ingest folder can be shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::gpu {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows from the top, 3 bytes a pixel, alpha dropped
};

// The format is detected from the content. Fails with the system's text when the file cannot be
// read, or the decoder's text.
Result<RgbImage> decode_image_rgb8(const std::string& path);

}  // namespace zv::gpu
