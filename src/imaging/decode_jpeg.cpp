#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string_view>
// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "decode_formats.h"
#include "decode_util.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {

namespace {

// libjpeg's JWRN_JPEG_EOF, as TurboJPEG words it.
constexpr std::string_view kPrematureEnd = "Premature end of JPEG file";

struct TjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};

// The smallest DCT scale (at most 1) whose output still covers fit_within(w, h, limit): the
// resampler then does the last step from a much smaller image.
tjscalingfactor reduction(int w, int h, std::uint32_t limit) {
  tjscalingfactor best{1, 1};
  if (limit == 0) return best;
  const auto [tw, th] = fit_within(std::uint32_t(w), std::uint32_t(h), limit);
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  for (int i = 0; factors && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num * best.denom >= best.num * f.denom) continue;  // not smaller than the best
    // The exact fraction, not the rounded-up pixel count, must cover the target.
    if (double(w) * f.num / f.denom >= tw && double(h) * f.num / f.denom >= th) best = f;
  }
  return best;
}

struct JpegHeader {
  int width = 0;
  int height = 0;
  bool cmyk = false;
};

// The coded size and colour kind, with the same limits and messages for every road in.
// `limit_side` applies the dedicated decoder's side limit; otherwise the general size cap.
Result<JpegHeader> read_jpeg_header(tjhandle tj, std::span<const std::uint8_t> data,
                                    bool limit_side) {
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h,
                          &subsamp, &cs) != 0)
    return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(tj));
  if (w <= 0 || h <= 0) {
    // The header reader can stop at a warning (a file cut short) without a size.
    const std::string why = tjGetErrorStr2(tj);
    if (why.empty() || why == "No error") return fail("No image info");
    return fail("JPEG decode error: " + why);
  }
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  if (limit_side && (std::uint32_t(w) > kMaxJpegSide || std::uint32_t(h) > kMaxJpegSide))
    return fail(fmt::format("JPEG decode error: image of {}x{} exceeds the {}x{} limit", w, h,
                            kMaxJpegSide, kMaxJpegSide));
  if (!limit_side) ZV_TRY_VOID(detail::check_decode_size(w, h, cmyk ? 4 : 3));
  return JpegHeader{w, h, cmyk};
}

// CMYK JPEGs are stored inverted (the Adobe convention that libjpeg hands out as is).
void cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned c = cmyk[i * 4], m = cmyk[i * 4 + 1], y = cmyk[i * 4 + 2], k = cmyk[i * 4 + 3];
    rgb[i * 3] = std::uint8_t((c * k + 127) / 255);
    rgb[i * 3 + 1] = std::uint8_t((m * k + 127) / 255);
    rgb[i * 3 + 2] = std::uint8_t((y * k + 127) / 255);
  }
}

// `fit_limit` > 0 lets the decoder scale down towards a fit within that box; `coded` gets the
// size as coded and `scale` the reduction.
Result<RgbImage> decode_jpeg_bytes(std::span<const std::uint8_t> data, bool limit_side,
                                   std::uint32_t fit_limit = 0, detail::Size* coded = nullptr,
                                   double* scale = nullptr) {
  std::unique_ptr<void, TjCloser> tj(tjInitDecompress());
  if (!tj) return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(nullptr));
  ZV_TRY(const JpegHeader header, read_jpeg_header(tj.get(), data, limit_side));
  int w = header.width, h = header.height;
  const bool cmyk = header.cmyk;
  if (coded) *coded = {std::uint32_t(w), std::uint32_t(h)};
  const tjscalingfactor f = reduction(w, h, fit_limit);
  if (scale) *scale = double(f.num) / f.denom;
  w = TJSCALED(w, f);
  h = TJSCALED(h, f);

  const int pf = cmyk ? TJPF_CMYK : TJPF_RGB;
  std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h) * tjPixelSize[pf]);
  if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), out.data(), w,
                    0, h, pf, 0) != 0) {
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING)
      return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(tj.get()));
    // TurboJPEG tells its warning by the text alone.
    if (std::string_view(tjGetErrorStr2(tj.get())).find(kPrematureEnd) != std::string_view::npos)
      CutShortWatch::note();
  }

  RgbImage img;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  if (!cmyk) {
    img.rgb = std::move(out);
    return img;
  }
  img.rgb.resize(std::size_t(w) * std::size_t(h) * 3);
  cmyk_to_rgb(out.data(), std::size_t(w) * std::size_t(h), img.rgb.data());
  return img;
}

// The libjpeg side of a decode band by band, free of C++ objects so that its error jump skips
// no destructor. What it has done is kept here, where the jump cannot lose it.
struct RowErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warned;
  bool cut_short;           // the data ended before the picture
  std::uint32_t band_rows;  // rows of the band under way already decoded
  std::uint32_t delivered;  // rows handed over
};

[[noreturn]] void on_row_fatal(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<RowErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_row_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<RowErrors*>(cinfo->err);
  e->warned = true;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) e->cut_short = true;
}

using BandFn = bool (*)(void* ctx, const std::uint8_t* band, std::uint32_t count);

enum class RowsEnd { Done, Failed, Stopped };

// The same settings as the whole decode (output colour space, default DCT and upsampling), so
// that the pixels are the same. One row a call, so that a failure knows which rows were done.
RowsEnd read_jpeg_rows(std::FILE* file, bool cmyk, tjscalingfactor scale, std::uint8_t* band,
                       std::size_t stride, BandFn fn, void* ctx, RowErrors* e) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&e->pub);
  e->pub.error_exit = on_row_fatal;
  e->pub.emit_message = on_row_warning;
  e->message[0] = '\0';
  e->warned = false;
  e->cut_short = false;
  e->band_rows = e->delivered = 0;
  if (setjmp(e->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return RowsEnd::Failed;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
  cinfo.scale_num = unsigned(scale.num);
  cinfo.scale_denom = unsigned(scale.denom);
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION left = cinfo.output_height - cinfo.output_scanline;
    const JDIMENSION want = left < detail::kJpegBandRows ? left : detail::kJpegBandRows;
    for (JDIMENSION i = 0; i < want; ++i) {
      JSAMPROW row = band + i * stride;
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EMPTY);
      e->band_rows = i + 1;
    }
    if (!fn(ctx, band, want)) {
      jpeg_destroy_decompress(&cinfo);
      return RowsEnd::Stopped;
    }
    e->delivered += want;
    e->band_rows = 0;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return RowsEnd::Done;
}

// Whether these first bytes of a file hold its markers up to the end of the first scan's header,
// all that a header read takes in.
bool holds_first_scan_header(const std::vector<std::uint8_t>& b) {
  const std::size_t n = b.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  for (std::size_t i = 2;;) {
    if (i >= n || b[i] != 0xFF) return false;
    while (i < n && b[i] == 0xFF) ++i;
    if (i >= n) return false;
    const std::uint8_t marker = b[i++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9 || i + 2 > n) return false;
    const std::size_t len = std::size_t(b[i]) << 8 | b[i + 1];
    if (len < 2 || i + len > n) return false;
    if (marker == 0xDA) return true;
    i += len;
  }
}

// The header read from the file's first bytes when they suffice, else from the whole file: the
// same answer as from the whole file, without holding it.
Result<JpegHeader> read_source_header(const Source& source, bool limit_side) {
  ZV_TRY(auto head, detail::read_file_prefix(source, std::size_t(64) << 10));
  std::unique_ptr<void, TjCloser> tj(tjInitDecompress());
  if (!tj) return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(nullptr));
  if (holds_first_scan_header(head)) return read_jpeg_header(tj.get(), head, limit_side);
  ZV_TRY(auto data, detail::source_data(source));
  return read_jpeg_header(tj.get(), data.bytes, limit_side);
}

// The whole decode's pixels band by band: `fit_limit` and `limit_side` as in decode_jpeg_bytes;
// `shape` (when given) gets the coded size and the reduction before the sink hears the size.
Status decode_jpeg_rows(const Source& source, bool limit_side, std::uint32_t fit_limit,
                        FittedDecode* shape, const RgbRowSink& sink) {
  ZV_TRY(const JpegHeader header, read_source_header(source, limit_side));
  detail::FilePtr file = detail::open_source(source);
  if (!file) return fail(os_error_text(errno));
  const tjscalingfactor f = reduction(header.width, header.height, fit_limit);
  if (shape) {
    shape->coded_width = std::uint32_t(header.width);
    shape->coded_height = std::uint32_t(header.height);
    shape->scale = double(f.num) / f.denom;
  }
  const auto w = std::uint32_t(TJSCALED(header.width, f));
  const auto h = std::uint32_t(TJSCALED(header.height, f));
  if (!sink.size(w, h)) return fail("décodage interrompu");
  struct Context {
    const RgbRowSink* sink;
    std::uint32_t width;
    bool cmyk;
    std::vector<std::uint8_t> rgb;  // a CMYK band converted
  } ctx{&sink, w, header.cmyk, {}};
  constexpr std::uint32_t kBand = detail::kJpegBandRows;
  if (header.cmyk) ctx.rgb.resize(std::size_t(w) * 3 * kBand);
  const BandFn deliver = [](void* p, const std::uint8_t* band, std::uint32_t count) {
    auto* c = static_cast<Context*>(p);
    if (!c->cmyk) return c->sink->rows(band, count);
    cmyk_to_rgb(band, std::size_t(c->width) * count, c->rgb.data());
    return c->sink->rows(c->rgb.data(), count);
  };
  const std::size_t stride = std::size_t(w) * (header.cmyk ? 4 : 3);
  std::vector<std::uint8_t> band(stride * kBand);
  RowErrors errors;
  const RowsEnd end =
      read_jpeg_rows(file.get(), header.cmyk, f, band.data(), stride, deliver, &ctx, &errors);
  if (errors.cut_short) CutShortWatch::note();
  switch (end) {
    case RowsEnd::Done:
      return {};
    case RowsEnd::Stopped:
      return fail("décodage interrompu");
    case RowsEnd::Failed:
      break;
  }
  // The whole decode counts a failure after a warning as a warning: the rows decoded stand and
  // the others stay black.
  if (!errors.warned) return fail(std::string("JPEG decode error: ") + errors.message);
  std::uint32_t done = errors.delivered;
  if (errors.band_rows > 0) {
    if (!deliver(&ctx, band.data(), errors.band_rows)) return fail("décodage interrompu");
    done += errors.band_rows;
  }
  std::fill(band.begin(), band.end(), 0);
  for (; done < h; done += std::min(kBand, h - done))
    if (!deliver(&ctx, band.data(), std::min(kBand, h - done))) return fail("décodage interrompu");
  return {};
}

}  // namespace

bool is_jpeg_extension(const std::filesystem::path& path) {
  const auto ext = lower_extension(path.filename().string());
  return ext && (*ext == "jpg" || *ext == "jpeg");
}

Result<RgbImage> decode_jpeg_rgb(const std::filesystem::path& path) {
  ZV_TRY(auto data, detail::read_whole_file(path));
  return decode_jpeg_bytes(data, true);
}

Result<FittedDecode> decode_jpeg_for_fit(const Source& source, std::uint32_t limit) {
  ZV_TRY(auto data, detail::source_data(source));
  FittedDecode out;
  detail::Size coded;
  ZV_TRY(out.image, decode_jpeg_bytes(data.bytes, true, limit, &coded, &out.scale));
  out.coded_width = coded.first;
  out.coded_height = coded.second;
  return out;
}

Status decode_jpeg_for_fit_rows(const Source& source, std::uint32_t limit, FittedDecode& shape,
                                const RgbRowSink& sink) {
  if (!source.bytes()) ZV_TRY_VOID(check_regular_file(source.path()));
  return decode_jpeg_rows(source, true, limit, &shape, sink);
}

namespace detail {

Result<RgbImage> decode_jpeg_general(const Source& source) {
  ZV_TRY(auto data, source_data(source));
  return decode_jpeg_bytes(data.bytes, false);
}

Status decode_jpeg_general_rows(const Source& source, const RgbRowSink& sink) {
  return decode_jpeg_rows(source, false, 0, nullptr, sink);
}

}  // namespace detail

std::pair<std::uint32_t, std::uint32_t> jpeg_fitted_size(std::uint32_t w, std::uint32_t h,
                                                         std::uint32_t limit) {
  const tjscalingfactor f = reduction(int(w), int(h), limit);
  return {std::uint32_t(TJSCALED(int(w), f)), std::uint32_t(TJSCALED(int(h), f))};
}

}  // namespace zv::imaging
