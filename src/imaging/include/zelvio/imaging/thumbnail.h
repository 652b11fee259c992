// A photo's thumbnail, made from an existing image file (normally its proxy). Blocking and
// stateless; any thread. Progress lines ("[ImageProcessing] Thumbnail ...") go to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "zelvio/core/result.h"
#include "zelvio/imaging/source.h"

namespace zv::imaging {

// Decodes `source` without colour conversion, orientation, RAW or HEIF support (JPEG through
// the JPEG decoder, other formats through the general decoders), fits it within size × size with
// Catmull-Rom and writes a JPEG at `quality` carrying the sRGB profile to `thumb_path`. Answers
// the thumbnail's size; fails with the decoder's, the encoder's or the system's message.
Result<std::pair<std::uint32_t, std::uint32_t>> generate_thumbnail(
    const Source& source, const std::filesystem::path& thumb_path, std::uint32_t size,
    std::uint8_t quality);

}  // namespace zv::imaging
