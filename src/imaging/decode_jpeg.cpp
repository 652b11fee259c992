#include <fmt/format.h>
#include <turbojpeg.h>

#include "decode_formats.h"
#include "decode_util.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {

namespace {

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

// `limit_side` applies the dedicated decoder's side limit; otherwise the general size cap.
// `fit_limit` > 0 lets the decoder scale down towards a fit within that box; `coded` gets the
// size as coded and `scale` the reduction.
Result<RgbImage> decode_jpeg_bytes(std::span<const std::uint8_t> data, bool limit_side,
                                   std::uint32_t fit_limit = 0, detail::Size* coded = nullptr,
                                   double* scale = nullptr) {
  std::unique_ptr<void, TjCloser> tj(tjInitDecompress());
  if (!tj) return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &h,
                          &subsamp, &cs) != 0)
    return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(tj.get()));
  if (w <= 0 || h <= 0) {
    // The header reader can stop at a warning (a file cut short) without a size.
    const std::string why = tjGetErrorStr2(tj.get());
    if (why.empty() || why == "No error") return fail("No image info");
    return fail("JPEG decode error: " + why);
  }
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  if (limit_side && (std::uint32_t(w) > kMaxJpegSide || std::uint32_t(h) > kMaxJpegSide))
    return fail(fmt::format("JPEG decode error: image of {}x{} exceeds the {}x{} limit", w, h,
                            kMaxJpegSide, kMaxJpegSide));
  if (!limit_side) ZV_TRY_VOID(detail::check_decode_size(w, h, cmyk ? 4 : 3));
  if (coded) *coded = {std::uint32_t(w), std::uint32_t(h)};
  const tjscalingfactor f = reduction(w, h, fit_limit);
  if (scale) *scale = double(f.num) / f.denom;
  w = TJSCALED(w, f);
  h = TJSCALED(h, f);

  const int pf = cmyk ? TJPF_CMYK : TJPF_RGB;
  std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h) * tjPixelSize[pf]);
  if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), out.data(), w,
                    0, h, pf, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return fail(std::string("JPEG decode error: ") + tjGetErrorStr2(tj.get()));

  RgbImage img;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  if (!cmyk) {
    img.rgb = std::move(out);
    return img;
  }
  // CMYK JPEGs are stored inverted (the Adobe convention that libjpeg hands out as is).
  const std::size_t n = std::size_t(w) * std::size_t(h);
  img.rgb.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned c = out[i * 4], m = out[i * 4 + 1], y = out[i * 4 + 2], k = out[i * 4 + 3];
    img.rgb[i * 3] = std::uint8_t((c * k + 127) / 255);
    img.rgb[i * 3 + 1] = std::uint8_t((m * k + 127) / 255);
    img.rgb[i * 3 + 2] = std::uint8_t((y * k + 127) / 255);
  }
  return img;
}

}  // namespace

bool is_jpeg_extension(const std::filesystem::path& path) {
  const auto ext = detail::lower_extension(path);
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

namespace detail {

Result<RgbImage> decode_jpeg_general(const Source& source) {
  ZV_TRY(auto data, source_data(source));
  return decode_jpeg_bytes(data.bytes, false);
}

}  // namespace detail

}  // namespace zv::imaging
