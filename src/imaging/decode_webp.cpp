/*
 * Decodes WebP data to packed 8-bit RGB through libwebp, and reads its size or colour profile
 * without decoding pixels. A decode loads the whole source, parses the features and checks the
 * size before it allocates the output. Still pictures are then decoded directly into the result's
 * own buffer, while animations go through the animation decoder, which yields RGBA that is copied
 * without alpha. Failures are returned as short messages with the prefix "WebP:".
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "decode_formats.h"
#include "decode_util.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging::detail {

namespace {

const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP: decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP: not enough data";
    default:
      return "WebP: decoding failed";
  }
}

// The first frame of an animation, composed on its canvas.
Result<RgbImage> first_frame(std::span<const std::uint8_t> data, int w, int h) {
  // w and h must be the canvas size, since the decoder hands back a full canvas of w * h RGBA
  // pixels.
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return fail("WebP: decoder version mismatch");
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  const WebPData webp = {data.data(), data.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&webp, &opts);
  if (!dec) return fail("WebP: bitstream error");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  const bool ok = WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame;
  RgbImage out;
  if (ok) {
    out.width = std::uint32_t(w);
    out.height = std::uint32_t(h);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    out.rgb.resize(n * 3);
    // Copies three of every four bytes, which drops alpha: pixel 1 goes from frame bytes 4 to 6 to
    // output bytes 3 to 5.
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.rgb[i * 3], frame + i * 4, 3);
  }
  // The decoder owns frame, so it can be deleted only after the copy, and it must be deleted on
  // the failed path too.
  WebPAnimDecoderDelete(dec);
  if (!ok) return fail("WebP: bitstream error");
  return out;
}

auto failed(VP8StatusCode s) {
  // Truncated input is also noted on CutShortWatch, apart from the message, so both status checks
  // in decode_webp must return through here.
  if (s == VP8_STATUS_NOT_ENOUGH_DATA) CutShortWatch::note();
  return fail(status_text(s));
}

}  // namespace

Result<RgbImage> decode_webp(const Source& source) {
  ZV_TRY(auto whole, source_data(source));
  const std::span<const std::uint8_t> data = whole.bytes;
  WebPBitstreamFeatures f;
  const VP8StatusCode st = WebPGetFeatures(data.data(), data.size(), &f);
  if (st != VP8_STATUS_OK) return failed(st);
  // Runs before any pixel buffer is allocated, because the dimensions come straight from the file.
  // Animations count 4 bytes per pixel for their RGBA canvas, stills 3.
  ZV_TRY_VOID(
      check_decode_size(std::uint64_t(f.width), std::uint64_t(f.height), f.has_animation ? 4 : 3));
  if (f.has_animation) return first_frame(data, f.width, f.height);

  RgbImage out;
  out.width = std::uint32_t(f.width);
  out.height = std::uint32_t(f.height);
  out.rgb.resize(std::size_t(f.width) * std::size_t(f.height) * 3);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("WebP: decoder version mismatch");
  config.output.colorspace = MODE_RGB;
  // libwebp writes into out.rgb, so that vector must not be resized until WebPDecode returns. Rows
  // are packed without padding, hence the stride of width * 3.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.rgb.data();
  config.output.u.RGBA.stride = f.width * 3;
  config.output.u.RGBA.size = out.rgb.size();
  const VP8StatusCode dst = WebPDecode(data.data(), data.size(), &config);
  // With external memory this does not free the pixels, which stay owned by out.
  WebPFreeDecBuffer(&config.output);
  if (dst != VP8_STATUS_OK) return failed(dst);
  return out;
}

Result<Size> webp_dimensions(const Source& source) {
  // The size is in the headers at the start, so a prefix is enough and the rest of the file is not
  // read.
  ZV_TRY(auto data, read_file_prefix(source, 4096));
  int w = 0, h = 0;
  if (!WebPGetInfo(data.data(), data.size(), &w, &h)) return fail("WebP: bitstream error");
  return Size{std::uint32_t(w), std::uint32_t(h)};
}

std::optional<std::vector<std::uint8_t>> webp_icc(const Source& source) {
  auto data = source_data(source);
  if (!data) return std::nullopt;
  const WebPData webp = {data->bytes.data(), data->bytes.size()};
  WebPDemuxer* demux = WebPDemux(&webp);
  if (!demux) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> icc;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    // The chunk points into the bytes held by data, so it is copied out. An empty chunk counts as
    // no profile.
    if (it.chunk.size) icc.emplace(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return icc;
}

}  // namespace zv::imaging::detail
