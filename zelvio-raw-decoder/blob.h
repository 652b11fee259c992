// The pixel blob: "ZVRD", version 1, 3 channels, two reserved zero bytes, width and height as
// little-endian u32, then width x height x 3 bytes of RGB rows from the top.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "errors.h"

namespace zv::raw_decoder {

inline constexpr std::size_t kBlobHeaderSize = 16;

std::array<std::uint8_t, kBlobHeaderSize> blob_header(std::uint32_t width, std::uint32_t height);

// Creates (or truncates) `path` and writes the header and `pixels` through an 8 KiB buffer.
// Creation failure: "create output blob <path>" with the system's cause; a failed write or
// flush: the system's text alone (the partly written file stays; its owner deletes it).
Status write_blob(const std::string& path, std::uint32_t width, std::uint32_t height,
                  const std::uint8_t* pixels, std::size_t size);

}  // namespace zv::raw_decoder
