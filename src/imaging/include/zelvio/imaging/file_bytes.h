// Whole files read into memory, for the processor's small inputs (originals' EXIF, fonts,
// watermark pictures, logos).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zelvio/core/files.h"
#include "zelvio/core/result.h"

namespace zv::imaging {

// The file's bytes, or the system's message ("pas un fichier ordinaire" for a FIFO or a device).
inline Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
  ZV_TRY(std::string text, read_regular_file(path, std::numeric_limits<std::size_t>::max()));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace zv::imaging
