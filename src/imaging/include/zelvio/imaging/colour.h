// Conversion of decoded 8-bit pixels to sRGB from the source file's colour description (an
// embedded ICC profile, or Adobe RGB declared by EXIF), and the built-in sRGB ICC profile that
// every proxy, thumbnail and export carries. A conversion never fails an import: when the
// description is unreadable or no transform can be made the pixels stay as decoded and a warning
// beginning "[Couleurs] " is logged. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/imaging/source.h"
#include "zelvio/imaging/source_profile.h"

namespace zv::imaging {

// The description of a JPEG (ICC segments, else the EXIF Adobe RGB mark), PNG, TIFF or WebP
// (embedded ICC profile) or HEIF file; nothing for any other file or on any failure.
std::optional<SourceProfile> read_source_color_profile(const Source& source);

// True when the file is a JPEG with at least one APP2 "ICC_PROFILE" segment before its image
// data; false otherwise, and when it cannot be read.
bool jpeg_has_icc_profile(const std::filesystem::path& path);

// True when the file is a JPEG carrying an ICC profile (APP2 "ICC_PROFILE" segments), looking at
// no more than 4 MiB of its segments; false when it cannot be read, is not a JPEG or has none.
bool has_embedded_icc_profile(const std::string& path);

// A parsed profile to convert from; opaque outside the colour code.
class ColourProfile;

// The profile to convert `source` from, or nothing when there is nothing to convert: no
// description, a non-RGB profile, a profile equivalent to sRGB (colorants within 0.0035, tone
// curves within 0.01 of the sRGB curve at 0.05, 0.2, 0.5 and 0.8), or bytes that cannot be
// parsed (logged at warn).
std::shared_ptr<const ColourProfile> build_srgb_transform(
    const std::optional<SourceProfile>& source);

// Converts packed 8-bit pixels of `channels` (3: RGB, 4: RGBA, alpha kept) to sRGB in place with
// the perceptual intent, on one worker thread per processor sharing one transform. True when
// every pixel was converted; false when nothing was to be or could be converted (pixels
// untouched) or when the conversion was interrupted (partly converted). `channels` must not be 0.
bool convert_to_srgb(std::span<std::uint8_t> pixels, unsigned channels,
                     const std::optional<SourceProfile>& source);

// The colour-management library's own sRGB profile encoded as ICC bytes, built once per process;
// empty when the encoding failed.
std::span<const std::uint8_t> srgb_icc_profile_bytes();

}  // namespace zv::imaging
