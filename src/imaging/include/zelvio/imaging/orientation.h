// Turning decoded pixels upright by their EXIF orientation code, composing codes with quarter
// and half turns, and the capture settings' override of the code given to arriving photos.
// Orientation codes are the EXIF values 1 to 8. Everything here is pure (apart from console
// lines) and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelvio/imaging/image.h"
#include "zelvio/settings/capture_settings.h"

namespace zv::imaging {

// Turns the image by `orientation`: 2, 3 and 4 in place, 5 to 8 into a new buffer with the
// dimensions swapped; any other code returns the image unchanged. `image.rgb` must hold at least
// width * height * 3 bytes. Prints "[ApplyOrientation] ..." lines on standard output. Never fails.
RgbImage apply_orientation(RgbImage image, std::uint32_t orientation);

// New buffers of the input's length (the caller swaps the dimensions for the quarter turns).
// `pixels` must hold at least width * height * 3 bytes.
std::vector<std::uint8_t> rotate90_cw_rgb8(const std::vector<std::uint8_t>& pixels,
                                           std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> rotate270_cw_rgb8(const std::vector<std::uint8_t>& pixels,
                                            std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> rotate180_rgb8(const std::vector<std::uint8_t>& pixels,
                                         std::uint32_t width, std::uint32_t height);

// `code` composed with "right" (+90°), "180" or, for any other text, "left" (-90°); always 1 to 8.
// Codes outside 1 to 8 count as 1.
std::uint32_t rotate_exif_orientation(std::uint32_t code, std::string_view rotation);

// True for the acquisition methods the override can hold for: "mobile", "ccapi", "nikon", "ftp".
bool is_override_method(std::string_view method);

struct SourceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The orientation code a photo arriving by `method` gets under `settings`; `size` is the
// source's coded size when known. Only the Force rule's aspect correction prints a line
// ("[OrientationOverride] ...") on standard output.
std::uint32_t apply_orientation_override(std::uint32_t orientation,
                                         const settings::CaptureSettings& settings,
                                         std::string_view method, std::optional<SourceSize> size);

}  // namespace zv::imaging
