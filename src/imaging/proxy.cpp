#include "zelvio/imaging/proxy.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>

#include "decode_util.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/time.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/raw_client.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {
namespace {

std::string since(std::chrono::steady_clock::time_point t0) {
  return format_duration_debug(std::chrono::steady_clock::now() - t0);
}

// Some("name.jpg") or None, as the progress line shows the file name.
std::string debug_file_name(const std::filesystem::path& p) {
  if (!p.has_filename()) return "None";
  return "Some(" + log::debug_quoted(p.filename().string()) + ")";
}

// Flushed, as the program's other console lines are: standard output is a file, and whoever
// follows the progress reads it while the program runs.
void progress_line(const Source& source, std::uint32_t orientation) {
  fmt::print("[ImageProcessing] generate_proxy: {} | orientation param: {}\n",
             debug_file_name(source.path()), orientation);
  std::fflush(stdout);
}

}  // namespace

Result<ProxyJpeg> generate_proxy(const Source& source, std::uint32_t max_size, std::uint8_t quality,
                                 std::uint32_t orientation, const RawDevelopPreset* preset) {
  const auto t0 = std::chrono::steady_clock::now();
  progress_line(source, orientation);
  ZV_TRY(FittedDecode decoded, decode_source_for_fit(source, preset, true, max_size));
  RgbImage& img = decoded.image;
  const std::uint32_t w0 = decoded.coded_width, h0 = decoded.coded_height;
  fmt::print("[ImageProcessing] Décodage: {} | Dimensions brutes: {}x{}\n", since(t0), w0, h0);

  const bool heif = is_heif_extension(source.path());
  // HEIF pixels come out of the decoder already upright.
  const std::uint32_t o = heif ? 1 : orientation;
  // The sizes come from the coded frame, so a reduced decode cannot change them; the turn is
  // made on the small image.
  const bool swaps = o >= 5 && o <= 8;
  const auto [tw, th] = swaps ? fit_within(h0, w0, max_size) : fit_within(w0, h0, max_size);
  const std::uint32_t rw = swaps ? th : tw, rh = swaps ? tw : th;
  const ResizeFilter filter =
      is_jpeg_extension(source.path()) || heif ? ResizeFilter::CatmullRom : ResizeFilter::Lanczos3;
  ZV_TRY(auto resized, resize_rgb8_extent(img.rgb, img.width, img.height, w0 * decoded.scale,
                                          h0 * decoded.scale, rw, rh, filter));
  img.rgb = {};  // the decoded pixels are not needed any more
  fmt::print("[ImageProcessing] Resize SIMD: {}\n", since(t0));

  fmt::print("[ImageProcessing] Application de l'orientation {} à l'image décodée ({}x{})\n", o, w0,
             h0);
  RgbImage small = apply_orientation(RgbImage{rw, rh, std::move(resized)}, o);
  fmt::print("[ImageProcessing] Orientation {} appliquée: {}x{} -> {}x{}\n", o, w0, h0,
             swaps ? h0 : w0, swaps ? w0 : h0);
  const auto& pixels = small.rgb;

  ZV_TRY(auto jpeg, encode_jpeg(pixels, tw, th, quality));
  fmt::print("[ImageProcessing] Total proxy: {}\n", since(t0));
  return ProxyJpeg{std::move(jpeg), tw, th};
}

Status write_proxy_file(const Source& source, const std::filesystem::path& proxy_path,
                        std::uint32_t max_size, std::uint8_t quality, std::uint32_t orientation,
                        const RawDevelopPreset* preset) {
  ZV_TRY(auto proxy, generate_proxy(source, max_size, quality, orientation, preset));
  return write_file_bytes(proxy_path, proxy.jpeg);
}

namespace {

// What the streamed road needs: a JPEG by its name, no colour conversion to make and an
// orientation that turns nothing.
bool streams(const Source& source, std::uint32_t orientation) {
  if (!is_jpeg_extension(source.path())) return false;
  if (orientation >= 2 && orientation <= 8) return false;
  return build_srgb_transform(read_source_color_profile(source)) == nullptr;
}

}  // namespace

Status write_proxy_file_in_bands(const Source& source, const std::filesystem::path& proxy_path,
                                 std::uint32_t max_size, std::uint8_t quality,
                                 std::uint32_t orientation) {
  if (!streams(source, orientation))
    return write_proxy_file(source, proxy_path, max_size, quality, orientation, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  progress_line(source, orientation);
  FittedDecode shape;
  std::uint32_t tw = 0, th = 0;
  std::unique_ptr<RgbRowResizer> resizer;
  std::unique_ptr<JpegRowEncoder> encoder;
  Status encoded;
  RgbRowSink sink;
  sink.size = [&](std::uint32_t w, std::uint32_t h) {
    std::tie(tw, th) = fit_within(shape.coded_width, shape.coded_height, max_size);
    encoder = std::make_unique<JpegRowEncoder>(tw, th, quality);
    resizer = std::make_unique<RgbRowResizer>(
        w, h, shape.coded_width * shape.scale, shape.coded_height * shape.scale, tw, th,
        ResizeFilter::CatmullRom, [&](const std::uint8_t* rgb, std::uint32_t n) {
          encoded = encoder->rows(rgb, n);
          return bool(encoded);
        });
    return true;
  };
  sink.rows = [&](const std::uint8_t* rgb, std::uint32_t n) { return resizer->rows(rgb, n); };
  const Status decoded = decode_jpeg_for_fit_rows(source, max_size, shape, sink);
  if (!encoded) return encoded;
  if (!decoded) return decoded;
  if (!resizer->done()) return fail("Resize error: the source image is empty");
  const std::uint32_t w0 = shape.coded_width, h0 = shape.coded_height;
  fmt::print("[ImageProcessing] Décodage: {} | Dimensions brutes: {}x{}\n", since(t0), w0, h0);
  fmt::print("[ImageProcessing] Resize SIMD: {}\n", since(t0));
  fmt::print("[ImageProcessing] Application de l'orientation {} à l'image décodée ({}x{})\n",
             orientation, w0, h0);
  // apply_orientation's lines for an orientation that turns nothing.
  std::printf("[ApplyOrientation] Orientation %u | dimensions: %ux%u\n", orientation, tw, th);
  std::printf("[ApplyOrientation] Cas %u: Pas de transformation (Normal ou autre)\n", orientation);
  std::printf("[ApplyOrientation] Résultat: %ux%u\n", tw, th);
  fmt::print("[ImageProcessing] Orientation {} appliquée: {}x{} -> {}x{}\n", orientation, w0, h0,
             w0, h0);
  ZV_TRY(auto jpeg, encoder->finish());
  fmt::print("[ImageProcessing] Total proxy: {}\n", since(t0));
  return write_file_bytes(proxy_path, jpeg);
}

std::optional<std::uint64_t> proxy_in_bands_footprint(const Source& source, std::uint32_t max_size,
                                                      std::uint32_t orientation) {
  // The RAW decoder program would have to run for the size.
  if (is_raw_extension(source.path())) return std::nullopt;
  auto size = read_image_dimensions(source);
  if (!size) return std::nullopt;
  const auto [w, h] = *size;
  const auto [tw, th] = fit_within(w, h, max_size);
  const std::uint64_t fitted = std::uint64_t(tw) * th * 3;
  std::uint64_t decoded = std::uint64_t(w) * h * 3;
  if (is_jpeg_extension(source.path())) {
    // The DCT reductions go by eighths: the smallest that covers the fitted size.
    const double need = std::max(double(tw) / w, double(th) / h);
    const double k = std::min(8.0, std::ceil(8.0 * need)) / 8.0;
    decoded = std::uint64_t(std::ceil(w * k) * std::ceil(h * k) * 3);
  }
  if (!streams(source, orientation)) return decoded + 2 * fitted + fitted / 4;
  // The encoded output, a tenth of the fitted pixels or so for a grainy photo, grows by
  // doubling; the source bands and the resizer's rows are a few hundred KiB.
  return fitted / 4 + 64 * std::uint64_t(w) * 4;
}

ProxyOutputSettings proxy_output_settings(const Result<settings::ProxyConfig>& read) {
  if (read) return {read->proxy_max_size, read->proxy_quality, 512, 75};
  return {2560, 80, 512, 70};
}

}  // namespace zv::imaging
