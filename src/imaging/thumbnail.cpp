/*
 * Turns one source picture into a small JPEG on disk: decode, resize to fit `size`, encode, write.
 * A step that fails returns its error at once, so the file is written only after the encoding
 * succeeded.
 */
#include "zelvio/imaging/thumbnail.h"

#include <fmt/core.h>

#include <chrono>

#include "zelvio/core/time.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {

Result<std::pair<std::uint32_t, std::uint32_t>> generate_thumbnail(
    const Source& source, const std::filesystem::path& thumb_path, std::uint32_t size,
    std::uint8_t quality) {
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return format_duration_debug(std::chrono::steady_clock::now() - t0); };
  // Thumbnails are made from proxies, which are already upright sRGB JPEGs: no RAW, HEIF,
  // colour conversion or orientation here.
  FittedDecode decoded;
  if (is_jpeg_extension(source.path())) {
    ZV_TRY(decoded, decode_jpeg_for_fit(source, size));
  } else {
    ZV_TRY(decoded.image, decode_general_rgb(source));
    // The general decoder fills only the image, so the picture's own size stands in as the coded
    // size that the fit below starts from.
    decoded.coded_width = decoded.image.width;
    decoded.coded_height = decoded.image.height;
  }
  const RgbImage& img = decoded.image;
  fmt::print("[ImageProcessing] Thumbnail decode: {}\n", since());

  // The target and the extent come from the coded size, not from the decoded buffer: 4001 pixels
  // at a scale of 0.125 cover 500.125, a fraction that a buffer of whole pixels cannot express.
  const auto [tw, th] = fit_within(decoded.coded_width, decoded.coded_height, size);
  ZV_TRY(auto pixels, resize_rgb8_extent(
                          img.rgb, img.width, img.height, decoded.coded_width * decoded.scale,
                          decoded.coded_height * decoded.scale, tw, th, ResizeFilter::CatmullRom));
  fmt::print("[ImageProcessing] Thumbnail resize SIMD: {}\n", since());

  ZV_TRY(auto jpeg, encode_jpeg(pixels, tw, th, quality));
  ZV_TRY_VOID(write_file_bytes(thumb_path, jpeg));
  fmt::print("[ImageProcessing] Thumbnail total: {}\n", since());
  return std::pair{tw, th};
}

}  // namespace zv::imaging
