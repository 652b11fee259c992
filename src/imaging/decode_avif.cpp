/*
 * Turns the first picture of an AVIF file into packed 8-bit RGB, or reads its size from the
 * container alone. Both entry points open and parse through one helper, whose smart pointer
 * destroys the decoder on every return. The full decode checks the parsed size before it asks for
 * pixels.
 */
#include <avif/avif.h>

#include <cstdio>
#include <memory>

#include "decode_formats.h"

namespace zv::imaging::detail {

namespace {

struct DecoderFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
using DecoderPtr = std::unique_ptr<avifDecoder, DecoderFree>;

// The text is copied into a string, so it outlives the decoder whose diagnostics it quotes.
std::string avif_error(const avifDecoder* d, avifResult r) {
  std::string text = std::string("AVIF: ") + avifResultToString(r);
  if (d && d->diag.error[0]) text += std::string(" (") + d->diag.error + ")";
  return text;
}

// Parses the container (no pixels yet).
Result<DecoderPtr> open_avif(const std::filesystem::path& path) {
  DecoderPtr dec(avifDecoderCreate());
  if (!dec) return fail("AVIF: out of memory");
  avifResult r = avifDecoderSetIOFile(dec.get(), path.c_str());
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(dec.get());
  if (r != AVIF_RESULT_OK) return fail(avif_error(dec.get(), r));
  return dec;
}

}  // namespace

Result<RgbImage> decode_avif(const std::filesystem::path& path) {
  ZV_TRY(DecoderPtr dec, open_avif(path));
  const std::uint32_t w = dec->image->width, h = dec->image->height;
  // The decoder holds the planes at up to 16 bits a sample before the RGB conversion.
  ZV_TRY_VOID(check_decode_size(w, h, dec->image->depth > 8 ? 8 : 4));
  avifResult r = avifDecoderNextImage(dec.get());
  if (r != AVIF_RESULT_OK) return fail(avif_error(dec.get(), r));
  RgbImage out;
  out.width = dec->image->width;
  out.height = dec->image->height;
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, dec->image);
  // The defaults follow the source's depth and include alpha. A 10-bit source would then write two
  // bytes a sample and overrun a buffer of three bytes a pixel, so format and depth are both set
  // before the conversion.
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = out.rgb.data();
  rgb.rowBytes = out.width * 3;
  r = avifImageYUVToRGB(dec->image, &rgb);
  if (r != AVIF_RESULT_OK) return fail(avif_error(dec.get(), r));
  return out;
}

Result<Size> avif_dimensions(const std::filesystem::path& path) {
  ZV_TRY(DecoderPtr dec, open_avif(path));
  return Size{dec->image->width, dec->image->height};
}

}  // namespace zv::imaging::detail
