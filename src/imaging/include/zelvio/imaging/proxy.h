// A photo's proxy: the whole upright picture, decoded from a source of any accepted type,
// converted to sRGB, scaled down to fit a configured size and encoded as JPEG with the built-in
// sRGB profile. Blocking and stateless; any thread. Progress lines ("[ImageProcessing] ...") go
// to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/develop_preset.h"
#include "zelvio/imaging/source.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::imaging {

struct ProxyJpeg {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;  // the proxy's, upright
  std::uint32_t height = 0;
};

// Decodes `source` (RAW with `preset` when given), turns it by `orientation` (not for HEIF,
// which decodes upright), fits it within max_size × max_size (Catmull-Rom for JPEG and HEIF
// sources, Lanczos3 for the others) and encodes it at `quality`. Fails with the decoder's,
// the resizer's or the encoder's message.
Result<ProxyJpeg> generate_proxy(const Source& source, std::uint32_t max_size, std::uint8_t quality,
                                 std::uint32_t orientation, const RawDevelopPreset* preset);

// generate_proxy, then the bytes replace `proxy_path` in one write. Fails with its message or
// the system's ("No such file or directory (os error 2)"); a failed write may leave a partial file.
Status write_proxy_file(const Source& source, const std::filesystem::path& proxy_path,
                        std::uint32_t max_size, std::uint8_t quality, std::uint32_t orientation,
                        const RawDevelopPreset* preset);

// write_proxy_file's file and progress lines, made without holding the decoded picture where
// that gives the same bytes: a JPEG with nothing to convert to sRGB and an orientation that
// turns nothing is decoded reduced a band of rows at a time, resized and encoded as the rows
// come; the other sources hold the fitted picture as generate_proxy does. Same failures.
Status write_proxy_file_in_bands(const Source& source, const std::filesystem::path& proxy_path,
                                 std::uint32_t max_size, std::uint8_t quality,
                                 std::uint32_t orientation);

// The memory write_proxy_file_in_bands holds at once for this source, from its header: the
// bands, the resizer's rows and the encoded output for a source it streams; otherwise the
// decoded picture and the fitted copies. None when the header cannot be read.
std::optional<std::uint64_t> proxy_in_bands_footprint(const Source& source, std::uint32_t max_size,
                                                      std::uint32_t orientation);

// Sizes and qualities an import gives its proxies and thumbnails, from the outcome of
// settings::read_proxy_settings(): the settings' proxy size and quality with thumbnails of 512
// at 75, or 2560 at 80 with thumbnails of 512 at 70 when the settings could not be read.
struct ProxyOutputSettings {
  std::uint32_t proxy_max_size = 0;
  std::uint8_t proxy_quality = 0;
  std::uint32_t thumbnail_size = 0;
  std::uint8_t thumbnail_quality = 0;
};
ProxyOutputSettings proxy_output_settings(const Result<settings::ProxyConfig>& read);

}  // namespace zv::imaging
