// JPEG encoding of packed 8-bit RGB for proxies, thumbnails and rendered copies: every file
// carries the built-in sRGB ICC profile. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::ingest {

// Baseline JPEG at `quality` (IJG scaling; 0 counts as 1, above 100 as 100) carrying the
// built-in sRGB profile (srgb_icc_profile_bytes(); none when that is empty). Fails with "Failed to
// create image buffer" when `rgb` holds fewer than width × height × 3 bytes (extra bytes are
// ignored), or "JPEG encode failed: " and the encoder's message.
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint8_t quality);

// Creates or replaces `path` with `bytes` through a temporary name and a rename, so the name
// never shows half a file. Fails with the system's message.
Status write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zv::ingest
