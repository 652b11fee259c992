// Source files to RGBA for healing: JPEG straight into RGBA, HEIF through the codec, the rest
// through the general decoders.
#include <turbojpeg.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "zelvio/core/errors.h"
#include "zelvio/healing/healing.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/heif.h"

namespace zv::healing {
namespace {

// Loads the whole file, because the JPEG decoder takes one contiguous buffer. The error is the
// bare system text, and load_jpeg puts the path in front. An empty file gives an empty buffer,
// which the header parse then refuses.
Result<std::vector<unsigned char>> read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(last_os_error_text());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
  if (f.bad()) return fail(last_os_error_text());
  return bytes;
}

// TurboJPEG handles are plain void pointers; owning one through this deleter destroys it on each
// return path of load_jpeg.
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<imaging::RgbaImage> load_jpeg(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto bytes = read_all(path);
  if (!bytes) return fail("lecture " + shown + ": " + bytes.error());
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return fail("décodage JPEG " + shown + ": " + tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes->data(), static_cast<unsigned long>(bytes->size()), &w,
                          &h, &subsamp, &colorspace) != 0)
    return fail("décodage JPEG " + shown + ": " + tjGetErrorStr2(tj.get()));
  if (w <= 0 || h <= 0) return fail("dimensions JPEG indisponibles");
  // The size comes from the header alone and is checked before the pixel buffer is allocated, so
  // an oversized image costs no pixel memory.
  if (std::uint32_t(w) > imaging::kMaxJpegSide || std::uint32_t(h) > imaging::kMaxJpegSide)
    return fail("décodage JPEG " + shown + ": image de " + std::to_string(w) + "x" +
                std::to_string(h) + " au-delà de " + std::to_string(imaging::kMaxJpegSide) +
                " pixels de côté");
  imaging::RgbaImage img{std::uint32_t(w), std::uint32_t(h), {}};
  // Widened before multiplying: 30000 × 20000 × 4 is 2.4 billion, more than a 32-bit int holds.
  img.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
  // Pitch 0 means rows packed at width × 4 bytes. A non-zero result that is not fatal is a
  // warning, as for a truncated file, and the picture decoded so far is kept.
  if (tjDecompress2(tj.get(), bytes->data(), static_cast<unsigned long>(bytes->size()),
                    img.rgba.data(), w, 0, h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return fail("décodage JPEG " + shown + ": " + tjGetErrorStr2(tj.get()));
  return img;
}

}  // namespace

// The extension decides, not the content: a PNG named .jpg goes to the JPEG decoder and fails
// there.
Result<imaging::RgbaImage> load_source_image(const std::filesystem::path& path) {
  if (imaging::is_jpeg_extension(path)) return load_jpeg(path);
  if (imaging::is_heif_extension(path)) {
    if (imaging::heif_codec_missing_simulated()) return fail(imaging::heif_codec_missing_message());
    auto heif = imaging::decode_heif_wic(path);
    if (!heif.ok()) return fail(imaging::heif_error_message(heif.error()));
    return std::move(heif).value();
  }
  auto rgb = imaging::decode_general_rgb(path);
  if (!rgb) return fail("chargement " + path.string() + ": " + rgb.error());
  imaging::RgbaImage img{rgb->width, rgb->height, {}};
  img.rgba.resize(std::size_t(rgb->width) * rgb->height * 4);
  // Pixel 2 moves from bytes 6–8 to bytes 8–10, and byte 11 becomes 255, since the decoder
  // delivers no alpha.
  for (std::size_t i = 0, n = std::size_t(rgb->width) * rgb->height; i < n; ++i) {
    img.rgba[4 * i] = rgb->rgb[3 * i];
    img.rgba[4 * i + 1] = rgb->rgb[3 * i + 1];
    img.rgba[4 * i + 2] = rgb->rgb[3 * i + 2];
    img.rgba[4 * i + 3] = 255;
  }
  return img;
}

}  // namespace zv::healing
