#include "zelvio/imaging/proxy.h"

#include <fmt/core.h>

#include <chrono>

#include "decode_util.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/time.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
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

}  // namespace

Result<ProxyJpeg> generate_proxy(const Source& source, std::uint32_t max_size,
                                 std::uint8_t quality, std::uint32_t orientation,
                                 const RawDevelopPreset* preset) {
  const auto t0 = std::chrono::steady_clock::now();
  fmt::print("[ImageProcessing] generate_proxy: {} | orientation param: {}\n",
             debug_file_name(source.path()), orientation);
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

Status write_proxy_file(const Source& source,
                        const std::filesystem::path& proxy_path, std::uint32_t max_size,
                        std::uint8_t quality, std::uint32_t orientation,
                        const RawDevelopPreset* preset) {
  ZV_TRY(auto proxy, generate_proxy(source, max_size, quality, orientation, preset));
  return write_file_bytes(proxy_path, proxy.jpeg);
}

ProxyOutputSettings proxy_output_settings(const Result<settings::ProxyConfig>& read) {
  if (read) return {read->proxy_max_size, read->proxy_quality, 512, 75};
  return {2560, 80, 512, 70};
}

}  // namespace zv::imaging
