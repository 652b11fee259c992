// The general image decoders, one per format, behind one small set of entry points (not a
// public header). Each checks the size in the file's header against kMaxDecodeBytes before it
// allocates the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/image.h"
#include "zelvio/imaging/source.h"

namespace zv::imaging::detail {

enum class ImageFormat { Jpeg, Png, Gif, WebP, Tiff, Exr, Avif };

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);
// From the first bytes of the file; none when they name no format these decoders read.
std::optional<ImageFormat> format_from_content(const Source& source);

// Fails with "Limits are exceeded: ..." when width x height x bytes_per_pixel passes the cap.
Status check_decode_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

Result<RgbImage> decode_png(const Source& source);
Result<RgbImage> decode_tiff(const std::filesystem::path& path);
Result<RgbImage> decode_webp(const Source& source);
Result<RgbImage> decode_gif(const std::filesystem::path& path);
Result<RgbImage> decode_exr(const std::filesystem::path& path);
Result<RgbImage> decode_avif(const std::filesystem::path& path);
// The JPEG decoder with the general cap instead of its side limit.
Result<RgbImage> decode_jpeg_general(const Source& source);
// The same pixels a band of kJpegBandRows rows at a time (decode_general_rgb_rows).
inline constexpr std::uint32_t kJpegBandRows = 16;
Status decode_jpeg_general_rows(const Source& source, const RgbRowSink& sink);

// Header-only sizes, as coded.
Result<Size> image_dimensions(ImageFormat format, const Source& source);
Result<Size> jpeg_dimensions(const Source& source);
Result<Size> png_dimensions(const Source& source);
Result<Size> gif_dimensions(const std::filesystem::path& path);
Result<Size> webp_dimensions(const Source& source);
Result<Size> tiff_dimensions(const std::filesystem::path& path);
Result<Size> exr_dimensions(const std::filesystem::path& path);
Result<Size> avif_dimensions(const std::filesystem::path& path);

std::optional<std::vector<std::uint8_t>> png_icc(const Source& source);
std::optional<std::vector<std::uint8_t>> tiff_icc(const std::filesystem::path& path);
std::optional<std::vector<std::uint8_t>> webp_icc(const Source& source);

// The ICC profile embedded in a PNG (iCCP), TIFF (ICC tag) or WebP (ICCP) file.
std::optional<std::vector<std::uint8_t>> read_embedded_icc(const Source& source);

}  // namespace zv::imaging::detail
