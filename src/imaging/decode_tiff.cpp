/*
 * Decodes the first directory of a TIFF to packed 8-bit RGB through libtiff's RGBA interface, or
 * reads only its size or ICC profile. The three entry points share one way of opening, which
 * collects libtiff's errors in a string owned by the caller. The full decode also compares the
 * offsets in the file with the file's real size, because libtiff can succeed on a file cut short;
 * such a file is noted through CutShortWatch, and decoding still goes on if it opened.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>

#include "decode_formats.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging::detail {

namespace {

// A later error overwrites an earlier one, so the caller sees the last. Returning 1 tells libtiff
// that the message is dealt with, which keeps its global handler from printing it.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  auto* out = static_cast<std::string*>(user);
  *out = module && *module ? std::string(module) + ": " + text : std::string(text);
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Errors go to `error` rather than to the process's standard error; libtiff's own allocations
// are held to the same cap as the image.
TiffPtr open_tiff(const std::filesystem::path& path, std::string& error) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodeBytes));
  TiffPtr tif(TIFFOpenExt(path.c_str(), "r", opts));
  TIFFOpenOptionsFree(opts);
  if (!tif && error.empty()) error = "Cannot open TIFF file";
  return tif;
}

// Where the file says its first directory is: a writer puts the header first and, most often,
// the directory after the image data, so that a cut file points past its own end.
bool directory_past_end(const std::filesystem::path& path, std::uint64_t size) {
  unsigned char h[16] = {};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  // Eight bytes hold a whole classic header; only the 64-bit variant uses all sixteen.
  if (!f || std::fread(h, 1, sizeof h, f.get()) < 8) return false;
  const bool little = h[0] == 'I' && h[1] == 'I';
  if (!little && !(h[0] == 'M' && h[1] == 'M')) return false;
  const auto read = [&](int at, int n) {
    std::uint64_t v = 0;
    // Gathers n bytes from the least significant up, in either byte order. Four bytes 00 01 00 00
    // in an II file and 00 00 01 00 in an MM file both give 256.
    for (int i = 0; i < n; ++i) v |= std::uint64_t(h[at + (little ? i : n - 1 - i)]) << (8 * i);
    return v;
  };
  const auto version = read(2, 2);
  // Version 42 is classic TIFF, with a 32-bit directory offset at byte 4; version 43 is BigTIFF,
  // with a 64-bit offset at byte 8.
  if (version == 42) return read(4, 4) >= size;
  if (version == 43) return read(8, 8) >= size;
  return false;
}

// A strip or tile that runs past the end of the file, whose missing rows libtiff would leave
// blank rather than fail.
bool data_past_end(TIFF* tif, std::uint64_t size) {
  const std::uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < n; ++i) {
    int err = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &err);
    // Comparing with size - offset avoids the overflow that offset + count could have, and the
    // first test keeps the subtraction from wrapping. In a file of 1000 bytes, offset 900 with
    // count 200 runs past the end, since only 100 remain.
    if (!err && (offset > size || count > size - offset)) return true;
  }
  return false;
}

// An unreadable size becomes the largest value, so that ordinary offsets are not mistaken for ones
// past the end.
std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? std::numeric_limits<std::uint64_t>::max() : size;
}

}  // namespace

Result<RgbImage> decode_tiff(const std::filesystem::path& path) {
  std::string error;
  TiffPtr tif = open_tiff(path, error);
  if (!tif) {
    if (directory_past_end(path, size_of(path))) CutShortWatch::note();
    return fail(error);
  }
  if (data_past_end(tif.get(), size_of(path))) CutShortWatch::note();
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  // The raster below takes 4 bytes a pixel whatever the file holds, so that is the least counted.
  // Four 16-bit samples count 8, while three 8-bit samples count 4 rather than 3.
  ZV_TRY_VOID(
      check_decode_size(w, h, std::max<std::uint64_t>(4, std::uint64_t(spp) * ((bps + 7) / 8))));

  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return fail(emsg);
  TIFFRGBAImage img;
  // The 0 asks libtiff to carry on after a read error instead of stopping, so a damaged file can
  // still yield an image.
  if (!TIFFRGBAImageBegin(&img, tif.get(), 0, emsg)) return fail(emsg);
  // Pixels as stored: the Orientation tag is the EXIF orientation, applied later like any other.
  img.req_orientation = ORIENTATION_TOPLEFT;
  // Both fields are set after Begin, which fills them in itself. Being equal they cause no flip,
  // and the raster starts with the top row instead of libtiff's usual bottom row.
  img.orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  const int ok = TIFFRGBAImageGet(&img, raster.data(), w, h);
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail(error.empty() ? std::string("TIFF decoding failed") : error);

  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(raster.size() * 3);
  // Each raster element packs four 8-bit channels; the macros pick out three, and alpha is
  // dropped.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    out.rgb[i * 3] = std::uint8_t(TIFFGetR(raster[i]));
    out.rgb[i * 3 + 1] = std::uint8_t(TIFFGetG(raster[i]));
    out.rgb[i * 3 + 2] = std::uint8_t(TIFFGetB(raster[i]));
  }
  return out;
}

Result<Size> tiff_dimensions(const std::filesystem::path& path) {
  std::string error;
  TiffPtr tif = open_tiff(path, error);
  if (!tif) return fail(error);
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return fail("TIFF without image size");
  return Size{w, h};
}

std::optional<std::vector<std::uint8_t>> tiff_icc(const std::filesystem::path& path) {
  std::string error;
  TiffPtr tif = open_tiff(path, error);
  if (!tif) return std::nullopt;
  std::uint32_t n = 0;
  void* data = nullptr;
  if (!TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &n, &data) || !data || n == 0)
    return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The bytes belong to the TIFF handle, which closes on return, so the profile is copied out.
  return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace zv::imaging::detail
