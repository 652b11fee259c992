// A separable convolution resizer in fixed point. Each output row is made in one go: the
// vertical taps first (contiguous rows, the same weight across a row, which vectorises well),
// then the horizontal taps into the output row, so no full-size intermediate image is kept.
#include "zelvio/ingest/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace zv::ingest {
namespace {

// Weights in 1/2^22: 255 × the largest weight sum of these filters stays inside int32.
constexpr int kBits = 22;
// The weight 1.0. The weights of each output position add up to exactly this.
constexpr std::int32_t kOne = 1 << kBits;
// Half a unit of the final 8-bit value. Accumulators start from it so that the shift in clamp8
// rounds to nearest: 10.6 becomes 11.1 and is cut to 11.
constexpr std::int32_t kHalf = 1 << (kBits - 1);

// Is 1 at 0 and 0 at 1 and 2, and dips below zero between 1 and 2 (-0.0625 at 1.5). These negative
// lobes sharpen edges and are why results need clamping.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

double sinc(double x) {
  // The limit value; the division below would give 0/0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position along one axis: the first source index and its weights.
struct Taps {
  // Indexed by output position, except `coef`, which holds all the weights end to end: position i
  // uses `count[i]` of them from `offset[i]`, applied to consecutive source pixels from
  // `start[i]`. Starts count pixels or rows, not bytes.
  std::vector<std::uint32_t> start, count, offset;
  std::vector<std::int32_t> coef;
};

// Both sizes must be non-zero, which resize_rgb8 ensures. Going from 4 to 2 pixels with
// CatmullRom, the scale is 2 and the support 4, so output 0, centred at 1.0, draws on all four
// source pixels, at kernel distances -0.25, 0.25, 0.75 and 1.25.
Taps make_taps(std::uint32_t in, std::uint32_t out, ResizeFilter filter) {
  const bool cubic = filter == ResizeFilter::CatmullRom;
  const double scale = double(in) / double(out);
  // Downscaling widens the kernel so that every source pixel contributes.
  const double fscale = std::max(scale, 1.0);
  const double support = (cubic ? 2.0 : 3.0) * fscale;
  Taps t;
  t.start.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Pixel j covers j to j + 1, its centre at j + 0.5. Mapping centres rather than corners keeps
    // the picture from shifting.
    const double center = (double(i) + 0.5) * scale;
    // Clamped while still a double, since converting a negative value to unsigned is undefined.
    // `hi` is exclusive and at most `in`, so no tap reads past the image.
    const auto lo = std::uint32_t(std::max(center - support + 0.5, 0.0));
    const auto hi = std::uint32_t(std::min(center + support + 0.5, double(in)));
    w.clear();
    double sum = 0.0;
    for (std::uint32_t j = lo; j < hi; ++j) {
      const double x = (double(j) - center + 0.5) / fscale;
      w.push_back(cubic ? catmull_rom(x) : lanczos3(x));
      sum += w.back();
    }
    std::vector<std::int32_t> c(w.size());
    std::int64_t csum = 0;
    std::size_t peak = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      // Dividing by the sum gives full brightness at the borders too, where part of the kernel
      // falls outside the image. In the 4 to 2 example the raw weights add up to 1.890625.
      c[k] = std::int32_t(std::lround((sum != 0.0 ? w[k] / sum : 0.0) * kOne));
      csum += c[k];
      if (c[k] > c[peak]) peak = k;
    }
    // Rounding leftovers go to the heaviest weight, so that flat areas stay exactly flat.
    if (!c.empty()) c[peak] += std::int32_t(kOne - csum);
    // Zero weights are trimmed at both ends only, as the run must stay contiguous. With equal
    // sizes one weight of kOne remains per position, so the pixels come through unchanged. At
    // least one weight survives, since they add up to kOne.
    std::size_t first = 0, last = c.size();
    while (first < last && c[first] == 0) ++first;
    while (last > first && c[last - 1] == 0) --last;
    t.start[i] = lo + std::uint32_t(first);
    t.count[i] = std::uint32_t(last - first);
    t.offset[i] = std::uint32_t(t.coef.size());
    t.coef.insert(t.coef.end(), c.begin() + std::ptrdiff_t(first),
                  c.begin() + std::ptrdiff_t(last));
  }
  return t;
}

// The right shift of a negative sum rounds down and stays negative, so undershoot becomes 0 and
// overshoot 255 instead of wrapping round.
inline std::uint8_t clamp8(std::int32_t acc) {
  const std::int32_t v = acc >> kBits;
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One output row's vertical taps over `values` bytes: n source rows `stride` apart.
__attribute__((target_clones("avx2", "default"))) void vertical_taps(
    const std::uint8_t* src, std::size_t stride, const std::int32_t* coef, std::uint32_t n,
    std::size_t values, std::uint8_t* out) {
  constexpr std::size_t kBlock = 512;  // the accumulators stay in the first-level cache
  std::int32_t acc[kBlock];
  // Works through the row in slices, finishing all n source rows for one before the next: 1000
  // values go as 512, then 488.
  for (std::size_t i0 = 0; i0 < values; i0 += kBlock) {
    const std::size_t m = std::min(kBlock, values - i0);
    for (std::size_t i = 0; i < m; ++i) acc[i] = kHalf;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t* row = src + std::size_t(k) * stride + i0;
      const std::int32_t c = coef[k];
      for (std::size_t i = 0; i < m; ++i) acc[i] += std::int32_t(row[i]) * c;
    }
    for (std::size_t i = 0; i < m; ++i) out[i0 + i] = clamp8(acc[i]);
  }
}

void horizontal_taps(const std::uint8_t* in, const Taps& t, std::uint32_t out_w,
                     std::uint8_t* out) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::int32_t* c = t.coef.data() + t.offset[x];
    // `start` is in pixels, hence the factor 3. start + count never passes the source width the
    // taps were made for, so `in` must hold a full source row.
    const std::uint8_t* p = in + std::size_t(t.start[x]) * 3;
    std::int32_t r = kHalf, g = kHalf, b = kHalf;
    for (std::uint32_t k = 0; k < t.count[x]; ++k, p += 3) {
      r += std::int32_t(p[0]) * c[k];
      g += std::int32_t(p[1]) * c[k];
      b += std::int32_t(p[2]) * c[k];
    }
    out[3 * std::size_t(x)] = clamp8(r);
    out[3 * std::size_t(x) + 1] = clamp8(g);
    out[3 * std::size_t(x) + 2] = clamp8(b);
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit) {
  // Also keeps the final result free of a 0/0 ratio: past this line at least one side exceeds the
  // limit.
  if (width <= limit && height <= limit) return {width, height};
  const double ratio = double(width) / double(height);
  auto side = [](double v) {
    // Clamped before the conversion, because a double beyond the 32-bit range can't be converted;
    // the maximum with 1 then keeps a very thin image from losing a side.
    v = std::clamp(std::round(v), 0.0, 4294967295.0);
    return std::max<std::uint32_t>(std::uint32_t(v), 1);
  };
  if (width > height) return {limit, side(double(limit) / ratio)};
  // Portrait and square images: the height takes the limit exactly and the width follows. 3000 ×
  // 4000 in 1920 has ratio 0.75 and gives 1440 × 1920.
  return {side(ratio * double(limit)), limit};
}

Result<std::vector<std::uint8_t>> resize_rgb8(std::span<const std::uint8_t> pixels,
                                              std::uint32_t src_w, std::uint32_t src_h,
                                              std::uint32_t dst_w, std::uint32_t dst_h,
                                              ResizeFilter filter) {
  // Widened before multiplying, so that large sizes don't overflow 32 bits.
  const std::size_t src_stride = std::size_t(src_w) * 3;
  if (pixels.size() != src_stride * src_h)
    return fail("Source image error: buffer of " + std::to_string(pixels.size()) +
                " bytes for an image of " + std::to_string(src_w) + "x" + std::to_string(src_h));
  std::vector<std::uint8_t> out(std::size_t(dst_w) * dst_h * 3);
  // Tested before the empty source: nothing to fill is a success, even when there is nothing to
  // read.
  if (out.empty()) return out;
  if (pixels.empty()) return fail("Resize error: the source image is empty");

  // Made once per axis and only read afterwards, so the parallel rows share them without locking.
  const Taps horiz = make_taps(src_w, dst_w, filter);
  const Taps vert = make_taps(src_h, dst_h, filter);
  const std::size_t dst_stride = std::size_t(dst_w) * 3;
  // Each row writes its own slice of `out`, so the result doesn't depend on how rows are divided.
  // Ranges of four rows or fewer are not split further.
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, dst_h, 4),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        // One scratch row per range, reused by its rows; vertical_taps overwrites it in full each
        // time. It is as wide as the source, because the width is reduced only afterwards.
        std::vector<std::uint8_t> row(src_stride);  // vertically filtered
        for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
          vertical_taps(pixels.data() + std::size_t(vert.start[y]) * src_stride, src_stride,
                        vert.coef.data() + vert.offset[y], vert.count[y], src_stride, row.data());
          horizontal_taps(row.data(), horiz, dst_w, out.data() + std::size_t(y) * dst_stride);
        }
      });
  return out;
}

}  // namespace zv::ingest
