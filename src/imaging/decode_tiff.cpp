#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "decode_formats.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging::detail {

namespace {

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

}  // namespace

Result<RgbImage> decode_tiff(const std::filesystem::path& path) {
  std::string error;
  TiffPtr tif = open_tiff(path, error);
  if (!tif) return fail(error);
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  ZV_TRY_VOID(
      check_decode_size(w, h, std::max<std::uint64_t>(4, std::uint64_t(spp) * ((bps + 7) / 8))));

  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return fail(emsg);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif.get(), 0, emsg)) return fail(emsg);
  // Pixels as stored: the Orientation tag is the EXIF orientation, applied later like any other.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  const int ok = TIFFRGBAImageGet(&img, raster.data(), w, h);
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail(error.empty() ? std::string("TIFF decoding failed") : error);

  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(raster.size() * 3);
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
  return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace zv::imaging::detail
