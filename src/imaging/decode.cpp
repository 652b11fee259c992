#include "zelvio/imaging/decode.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode_formats.h"
#include "decode_util.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/develop_preset.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::imaging {

namespace detail {

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  const auto ext = lower_extension(path.filename().string());
  if (!ext) return std::nullopt;
  if (*ext == "jpg" || *ext == "jpeg" || *ext == "jpe" || *ext == "jfif") return ImageFormat::Jpeg;
  if (*ext == "png") return ImageFormat::Png;
  if (*ext == "gif") return ImageFormat::Gif;
  if (*ext == "webp") return ImageFormat::WebP;
  if (*ext == "tif" || *ext == "tiff") return ImageFormat::Tiff;
  if (*ext == "exr") return ImageFormat::Exr;
  if (*ext == "avif") return ImageFormat::Avif;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_content(const Source& source) {
  auto head = read_file_prefix(source, 16);
  if (!head || head->size() < 4) return std::nullopt;
  const auto& h = *head;
  const auto is = [&](std::size_t at, const char* magic) {
    const std::size_t n = std::strlen(magic);
    return h.size() >= at + n && std::memcmp(h.data() + at, magic, n) == 0;
  };
  if (h[0] == 0xFF && h[1] == 0xD8) return ImageFormat::Jpeg;
  if (is(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (is(0, "GIF8")) return ImageFormat::Gif;
  if (is(0, "RIFF") && is(8, "WEBP")) return ImageFormat::WebP;
  if (is(0, "II*") || is(0, "MM")) return ImageFormat::Tiff;
  if (h[0] == 0x76 && h[1] == 0x2F && h[2] == 0x31 && h[3] == 0x01) return ImageFormat::Exr;
  if (is(4, "ftypavif") || is(4, "ftypavis")) return ImageFormat::Avif;
  return std::nullopt;
}

Status check_decode_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  // Computed in 128 bits: a hostile header must not wrap the product below the cap.
  const unsigned __int128 need = (unsigned __int128)width * height * bytes_per_pixel;
  if (need > kMaxDecodeBytes)
    return fail(fmt::format("Limits are exceeded: a {}x{} image needs more than {} bytes", width,
                            height, kMaxDecodeBytes));
  return {};
}

Result<Size> jpeg_dimensions(const Source& source) {
  FilePtr file = open_source(source);
  if (!file) return fail(os_error_text(errno));
  std::FILE* f = file.get();
  std::optional<Size> size;
  if (std::fgetc(f) == 0xFF && std::fgetc(f) == 0xD8) {
    for (;;) {
      int c = std::fgetc(f);
      if (c != 0xFF) break;
      while (c == 0xFF) c = std::fgetc(f);
      if (c == EOF || c == 0xD9 || c == 0xDA) break;
      if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;
      const int hi = std::fgetc(f), lo = std::fgetc(f);
      if (hi == EOF || lo == EOF) break;
      const long len = hi << 8 | lo;
      if (len < 2) break;
      const bool sof = c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC;
      if (sof) {
        std::uint8_t b[5];
        if (len < 7 || std::fread(b, 1, 5, f) != 5) break;
        size = Size{std::uint32_t(b[3] << 8 | b[4]), std::uint32_t(b[1] << 8 | b[2])};
        break;
      }
      if (fseeko(f, len - 2, SEEK_CUR) != 0) break;
    }
  }
  if (!size) return fail("JPEG without frame header");
  return *size;
}

Result<Size> png_dimensions(const Source& source) {
  ZV_TRY(auto h, read_file_prefix(source, 24));
  if (h.size() < 24 || std::memcmp(h.data(), "\x89PNG\r\n\x1a\n", 8) != 0 ||
      std::memcmp(h.data() + 12, "IHDR", 4) != 0)
    return fail("Not a PNG file");
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t(h[at]) << 24 | std::uint32_t(h[at + 1]) << 16 |
           std::uint32_t(h[at + 2]) << 8 | h[at + 3];
  };
  return Size{be32(16), be32(20)};
}

Result<Size> image_dimensions(ImageFormat format, const Source& source) {
  const std::filesystem::path& path = source.path();
  switch (format) {
    case ImageFormat::Jpeg:
      return jpeg_dimensions(source);
    case ImageFormat::Png:
      return png_dimensions(source);
    case ImageFormat::Gif:
      return gif_dimensions(path);
    case ImageFormat::WebP:
      return webp_dimensions(source);
    case ImageFormat::Tiff:
      return tiff_dimensions(path);
    case ImageFormat::Exr:
      return exr_dimensions(path);
    case ImageFormat::Avif:
      return avif_dimensions(path);
  }
  return fail("unknown format");
}

std::optional<std::vector<std::uint8_t>> read_embedded_icc(const Source& source) {
  auto format = format_from_content(source);
  if (!format) format = format_from_extension(source.path());
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Png:
      return png_icc(source);
    case ImageFormat::Tiff:
      return tiff_icc(source.path());
    case ImageFormat::WebP:
      return webp_icc(source);
    default:
      return std::nullopt;
  }
}

}  // namespace detail

namespace {

// A FIFO or a device is refused before any decoder opens the name (it would wait for a writer
// there); the other failures stay each decoder's own.
Status refuse_special_file(const Source& source) {
  if (source.bytes()) return {};
  ReadFault fault;
  auto file = RegularFile::open(source.path(), &fault);
  if (!file && fault == ReadFault::WrongKind) return std::move(file).take_error();
  return {};
}

}  // namespace

Result<RgbImage> decode_general_rgb(const Source& source) {
  using detail::ImageFormat;
  const std::filesystem::path& path = source.path();
  // The system's own words when the file cannot be opened, whatever the format; the decoders that
  // open the name again never meet a FIFO.
  if (!source.bytes()) ZV_TRY_VOID(check_regular_file(path));
  const auto format = detail::format_from_extension(path);
  if (!format) {
    const auto ext = path.extension().string();
    return fail(ext.empty()
                    ? "The image format could not be determined"
                    : fmt::format("The file extension {} was not recognized as an image format",
                                  log::debug_quoted(ext.substr(1))));
  }
  switch (*format) {
    case ImageFormat::Jpeg:
      return detail::decode_jpeg_general(source);
    case ImageFormat::Png:
      return detail::decode_png(source);
    case ImageFormat::Gif:
      return detail::decode_gif(path);
    case ImageFormat::WebP:
      return detail::decode_webp(source);
    case ImageFormat::Tiff:
      return detail::decode_tiff(path);
    case ImageFormat::Exr:
      return detail::decode_exr(path);
    case ImageFormat::Avif:
      return detail::decode_avif(path);
  }
  return fail("unknown format");
}

Status decode_general_rgb_rows(const Source& source, const RgbRowSink& sink) {
  if (detail::format_from_extension(source.path()) == detail::ImageFormat::Jpeg) {
    if (!source.bytes()) ZV_TRY_VOID(check_regular_file(source.path()));
    return detail::decode_jpeg_general_rows(source, sink);
  }
  ZV_TRY(const RgbImage img, decode_general_rgb(source));
  if (!sink.size(img.width, img.height)) return fail("décodage interrompu");
  const std::size_t stride = std::size_t(img.width) * 3;
  for (std::uint32_t y = 0; y < img.height; y += detail::kJpegBandRows) {
    const std::uint32_t n = std::min(detail::kJpegBandRows, img.height - y);
    if (!sink.rows(img.rgb.data() + stride * y, n)) return fail("décodage interrompu");
  }
  return {};
}

std::optional<std::uint64_t> decode_rows_footprint(const Source& source) {
  auto size = read_image_dimensions(source);
  if (!size) return std::nullopt;
  const std::uint64_t row = std::uint64_t(size->first) * 4;
  if (detail::format_from_extension(source.path()) == detail::ImageFormat::Jpeg)
    return row * 2 * detail::kJpegBandRows;  // the band and its converted copy
  return row * size->second;
}

Result<RgbImage> decode_source_image(const Source& source, const RawDevelopPreset* preset,
                                     bool convert_to_srgb) {
  ZV_TRY(FittedDecode d, decode_source_for_fit(source, preset, convert_to_srgb, 0));
  return std::move(d.image);
}

Result<FittedDecode> decode_source_for_fit(const Source& source, const RawDevelopPreset* preset,
                                           bool convert_to_srgb, std::uint32_t limit) {
  const std::filesystem::path& path = source.path();
  const auto whole = [](RgbImage img) {
    FittedDecode d{std::move(img), 0, 0};
    d.coded_width = d.image.width;
    d.coded_height = d.image.height;
    return d;
  };
  ZV_TRY_VOID(refuse_special_file(source));
  if (is_raw_extension(path)) {
    std::printf("[ImageProcessing] Décodage RAW via sidecar: %s\n", path.c_str());
    auto raw = decode_raw_via_sidecar(path);
    if (!raw) return fail("raw-decoder sidecar: " + raw.error());
    RgbImage img = std::move(raw).value();
    if (preset) {
      apply_raw_develop_preset(img.rgb.data(), img.width, img.height, *preset);
      std::printf("[ImageProcessing] RAW décodé + preset appliqué: %ux%u\n", img.width, img.height);
    } else {
      std::printf("[ImageProcessing] RAW décodé (neutre): %ux%u\n", img.width, img.height);
    }
    // The decoder program already delivers sRGB.
    return whole(std::move(img));
  }

  Result<FittedDecode> decoded = [&]() -> Result<FittedDecode> {
    if (is_jpeg_extension(path)) return decode_jpeg_for_fit(source, limit);
    if (is_heif_extension(path)) {
      auto heif = decode_heif_rgb(source);
      if (!heif.ok()) return fail(heif_error_message(heif.error()));
      return whole(std::move(heif).value());
    }
    ZV_TRY(RgbImage img, decode_general_rgb(source));
    return whole(std::move(img));
  }();
  if (!decoded || !convert_to_srgb) return decoded;
  // Never a failure: without a usable description the pixels stay as decoded.
  (void)zv::imaging::convert_to_srgb(decoded->image.rgb, 3, read_source_color_profile(source));
  return decoded;
}

Result<RgbaImage> decode_image_rgba(const Source& source, std::uint32_t orientation,
                                    const RawDevelopPreset* preset, bool convert_to_srgb) {
  ZV_TRY(RgbImage rgb, decode_source_image(source, preset, convert_to_srgb));
  rgb = apply_orientation(std::move(rgb), is_heif_extension(source.path()) ? 1 : orientation);
  RgbaImage out;
  out.width = rgb.width;
  out.height = rgb.height;
  const std::size_t n = std::size_t(rgb.width) * rgb.height;
  out.rgba.resize(n * 4);
  const std::uint8_t* s = rgb.rgb.data();
  std::uint8_t* d = out.rgba.data();
  for (std::size_t i = 0; i < n; ++i, s += 3, d += 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
  return out;
}

Result<std::pair<std::uint32_t, std::uint32_t>> read_image_dimensions(const Source& source) {
  ZV_TRY_VOID(refuse_special_file(source));
  const std::filesystem::path& path = source.path();
  if (const auto format = detail::format_from_extension(path)) {
    if (auto size = detail::image_dimensions(*format, source)) return *size;
  }
  if (is_raw_extension(path)) {
    auto dims = raw_dimensions_via_sidecar(path);
    if (!dims) return fail("RAW sidecar dimensions: " + dims.error());
    return *dims;
  }
  if (is_heif_extension(path)) {
    auto dims = heif_dimensions(source);
    if (!dims.ok()) return fail(heif_error_message(dims.error()));
    return dims.value();
  }
  return fail("Cannot read dimensions: " + log::debug_quoted(path.string()));
}

namespace {
thread_local CutShortWatch* current_watch = nullptr;
}  // namespace

CutShortWatch::CutShortWatch() : outer_(current_watch) { current_watch = this; }
CutShortWatch::~CutShortWatch() { current_watch = outer_; }

void CutShortWatch::note() {
  if (current_watch) current_watch->seen_ = true;
}

}  // namespace zv::imaging
