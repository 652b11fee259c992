/*
 * Decodes PNG, JPEG and WebP bytes held in memory into 8-bit pictures, recognises formats, and
 * encodes pictures as PNG. A signature or an extension yields a PictureFormat, and
 * decode_picture_bytes picks the decoder from it. The in-memory decoders read the dimensions from
 * the header and refuse too large a picture before allocating its pixels. Pixels are packed
 * without row padding, with one to four channels: grey, grey and alpha, RGB or RGBA.
 */
#include "zelvio/imaging/picture_bytes.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cctype>
#include <cstring>

#include "zelvio/core/text.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging {

namespace {

// Limits the decoded size, not the size of the file, since a small file can announce enormous
// dimensions.
constexpr std::uint64_t kMaxPictureBytes = kMaxDecodeBytes;

// PNG through libpng's simplified reader, in the file's own layout (palettes expanded).
Result<LoadedImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image img;
  // libpng expects the structure cleared and the version set before the first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return fail(img.message);
  const bool alpha = img.format & PNG_FORMAT_FLAG_ALPHA;
  const bool colour = img.format & PNG_FORMAT_FLAG_COLOR;
  LoadedImage out;
  out.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  // Changing the format between the two read calls asks libpng to convert while reading: 16-bit
  // samples come out as 8-bit, and a palette with transparency as RGBA. Grey pictures stay grey.
  img.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                      : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  if (std::uint64_t(img.width) * img.height * std::uint64_t(out.channels) > kMaxPictureBytes) {
    // The read has begun and will not be finished, so libpng's state has to be released here.
    png_image_free(&img);
    return fail("image trop grande");
  }
  out.width = img.width;
  out.height = img.height;
  // PNG_IMAGE_SIZE depends on img.format, so it must come after the format is chosen.
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    std::string m = img.message;
    png_image_free(&img);
    return fail(m);
  }
  return out;
}

Result<LoadedImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  tjhandle h = tjInitDecompress();
  if (!h) return fail(tjGetErrorStr());
  int w = 0, hgt = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &hgt, &sub,
                          &space) != 0) {
    // The message belongs to the handle and has to be copied before tjDestroy.
    std::string m = tjGetErrorStr2(h);
    tjDestroy(h);
    return fail(m);
  }
  LoadedImage out;
  out.width = std::uint32_t(w);
  out.height = std::uint32_t(hgt);
  // Grey files keep a single channel; the other colour spaces are requested as RGB.
  out.channels = space == TJCS_GRAY ? 1 : 3;
  // Counts three channels for grey files as well, which are therefore held to the same number of
  // pixels as colour ones.
  if (std::uint64_t(out.width) * out.height * 3 > kMaxPictureBytes) {
    tjDestroy(h);
    return fail("image trop grande");
  }
  out.px.resize(std::size_t(w) * std::size_t(hgt) * std::size_t(out.channels));
  // The 0 after the width is the row pitch and means packed rows, which matches the size of px.
  const int rc =
      tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), out.px.data(), w, 0,
                    hgt, out.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0);
  // TurboJPEG also returns nonzero for warnings, so a damaged file that could be partly decoded is
  // reported as a failure.
  std::string m = rc != 0 ? tjGetErrorStr2(h) : "";
  tjDestroy(h);
  if (rc != 0) return fail(m);
  return out;
}

Result<LoadedImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    return fail("WebP invalide");
  // Counts four channels whether or not the file has alpha.
  if (std::uint64_t(f.width) * std::uint64_t(f.height) * 4 > kMaxPictureBytes)
    return fail("image trop grande");
  LoadedImage out;
  out.width = std::uint32_t(f.width);
  out.height = std::uint32_t(f.height);
  out.channels = f.has_alpha ? 4 : 3;
  out.px.resize(std::size_t(f.width) * std::size_t(f.height) * std::size_t(out.channels));
  // WebP sides are at most 16383 pixels, so the stride fits an int.
  const int stride = f.width * out.channels;
  const auto* ok =
      f.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.px.data(), out.px.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.px.data(), out.px.size(), stride);
  if (!ok) return fail("décodage WebP impossible");
  return out;
}

}  // namespace

std::optional<PictureFormat> picture_format_from_signature(std::span<const std::uint8_t> h) {
  // Lengths are given explicitly because some signatures contain zero bytes, where a string
  // comparison would stop. Input shorter than a signature does not match it.
  const auto starts = [&](const char* sig, std::size_t n, std::size_t at = 0) {
    return h.size() >= at + n && std::memcmp(h.data() + at, sig, n) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return PictureFormat::Png;
  if (starts("\xFF\xD8\xFF", 3)) return PictureFormat::Jpeg;
  // RIFF is a container shared with sound and video, so the type at byte 8 is checked too.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return PictureFormat::WebP;
  // Recognised but without a decoder in decode_picture_bytes. The ftyp mark follows a four-byte
  // box length, hence the offset of 4.
  if (starts("GIF8", 4) || starts("II*\0", 4) || starts("MM\0*", 4) || starts("v/1\x01", 4) ||
      starts("ftypavif", 8, 4))
    return PictureFormat::OtherFile;
  return std::nullopt;
}

std::optional<PictureFormat> picture_format_from_extension(const std::filesystem::path& path) {
  // Judges by the name alone, ignoring case; the file is not opened.
  const auto ext = ascii_lower_text(path.extension().string());
  if (ext == ".png") return PictureFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif")
    return PictureFormat::Jpeg;
  if (ext == ".webp") return PictureFormat::WebP;
  if (ext == ".gif" || ext == ".tif" || ext == ".tiff" || ext == ".exr" || ext == ".avif")
    return PictureFormat::OtherFile;
  return std::nullopt;
}

Result<LoadedImage> decode_picture_bytes(std::span<const std::uint8_t> bytes,
                                         PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return decode_png(bytes);
    case PictureFormat::Jpeg:
      return decode_jpeg(bytes);
    case PictureFormat::WebP:
      return decode_webp(bytes);
    // Leaves the switch for the failure below, unlike nullopt from the functions above, which
    // means the format was not recognised at all.
    case PictureFormat::OtherFile:
      break;
  }
  return fail("format d'image non pris en charge");
}

Result<LoadedImage> decode_picture_file(const std::filesystem::path& path) {
  // Goes through the general decoder, so the result has three channels and an alpha channel is not
  // kept.
  ZV_TRY(auto rgb, decode_general_rgb(path));
  return LoadedImage{rgb.width, rgb.height, 3, std::move(rgb.rgb)};
}

LoadedImage to_rgba(LoadedImage image) {
  if (image.channels == 4) return image;
  const std::size_t n = std::size_t(image.width) * image.height;
  std::vector<std::uint8_t> out(n * 4);
  const int c = image.channels;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.px[i * std::size_t(c)];
    std::uint8_t* o = &out[i * 4];
    // One or two channels mean grey, repeated into R, G and B. Grey 90 with alpha 128 becomes (90,
    // 90, 90, 128), and a picture without alpha becomes opaque.
    if (c <= 2)
      o[0] = o[1] = o[2] = p[0];
    else
      o[0] = p[0], o[1] = p[1], o[2] = p[2];
    o[3] = c == 2 ? p[1] : 255;
  }
  return {image.width, image.height, 4, std::move(out)};
}

Result<std::vector<std::uint8_t>> encode_png(const LoadedImage& image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = image.channels == 1   ? PNG_FORMAT_GRAY
               : image.channels == 2 ? PNG_FORMAT_GA
               : image.channels == 3 ? PNG_FORMAT_RGB
                                     : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call only works out the size of the PNG. The second call writes into a
  // vector of that size, at the cost of compressing twice.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.px.data(), 0, nullptr))
    return fail(img.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.px.data(), 0, nullptr))
    return fail(img.message);
  // The second call stores the number of bytes really written in size.
  out.resize(size);
  return out;
}

}  // namespace zv::imaging
