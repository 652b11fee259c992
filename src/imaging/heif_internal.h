// What the EXIF reader takes from a HEIF file (not a public header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zelvio/imaging/source.h"

namespace zv::imaging::detail {

// The primary image's EXIF block (the TIFF structure, without its offset prefix), if any.
std::optional<std::vector<std::uint8_t>> heif_exif_block(const Source& source);

}  // namespace zv::imaging::detail
