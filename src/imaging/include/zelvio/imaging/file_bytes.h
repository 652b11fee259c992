// Whole files read into memory, for the processor's small inputs (originals' EXIF, fonts,
// watermark pictures, logos).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelvio/core/errors.h"
#include "zelvio/core/result.h"

namespace zv::imaging {

// The file's bytes, or the system's message.
inline Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(last_os_error_text());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(last_os_error_text());
  return bytes;
}

}  // namespace zv::imaging
