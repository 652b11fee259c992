// A separable convolution resizer. Each output row is made in one go: the vertical taps first
// (contiguous rows, the same weight across a row, which vectorises well), then the horizontal
// taps into the output row, so no full-size intermediate image is kept. Straight channels run
// in fixed point on bytes; premultiplied RGBA runs in 32-bit floats, since colour × alpha does
// not fit the fixed-point range.
#include "zelvio/imaging/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace zv::imaging {
namespace {

// Weights in 1/2^22: 255 × the largest weight sum of these filters stays inside int32.
constexpr int kBits = 22;
// A weight of 1.0. make_taps brings the integer weights of each output position that has any to
// exactly this sum.
constexpr std::int32_t kOne = 1 << kBits;
// Accumulators start from this half unit, so the plain right shift in clamp8 rounds to nearest
// instead of down.
constexpr std::int32_t kHalf = 1 << (kBits - 1);

double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

double sinc(double x) {
  // The limit at zero, taken apart because the quotient below would be 0/0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double kernel(ResizeFilter filter, double x) {
  switch (filter) {
    case ResizeFilter::Triangle:
      return std::max(0.0, 1.0 - std::fabs(x));
    case ResizeFilter::CatmullRom:
      return catmull_rom(x);
    case ResizeFilter::Gaussian:
      return std::fabs(x) < 3.0 ? std::exp(-2.0 * x * x) : 0.0;
    case ResizeFilter::Lanczos3:
      return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    // weights handles these two itself and returns before it asks for a kernel value.
    case ResizeFilter::Nearest:
    case ResizeFilter::Box:
      break;
  }
  return 0.0;
}

// The half-width of each filter in kernel units. It has to agree with the cut-offs in kernel: a
// smaller value would lose taps, a larger one would only add zero weights.
double support(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::Triangle:
      return 1.0;
    case ResizeFilter::CatmullRom:
      return 2.0;
    case ResizeFilter::Gaussian:
    case ResizeFilter::Lanczos3:
      return 3.0;
    case ResizeFilter::Nearest:
    case ResizeFilter::Box:
      break;
  }
  return 0.5;
}

// For each output position along one axis: the first source index and its weights, in fixed
// point (`coef`) and as floats (`coef_f`), both normalised to one.
struct Taps {
  // Indexed by output position. The weights of position i lie at offset[i] .. offset[i] + count[i]
  // - 1, in both coef and coef_f, and belong to the source indices from start[i] on.
  std::vector<std::uint32_t> start, count, offset;
  std::vector<std::int32_t> coef;
  std::vector<float> coef_f;
};

// The weights of one output position over the source indices lo, lo + 1, …; the picture
// covers the first `extent` (at most `in`) source pixels.
void weights(std::uint32_t in, double extent, std::uint32_t out, std::uint32_t i,
             ResizeFilter filter, std::uint32_t& lo, std::vector<double>& w) {
  w.clear();
  const double scale = extent / double(out);
  // Pixel centres sit at half-integers on both axes; without the 0.5 the picture would shift
  // against its source.
  const double center = (double(i) + 0.5) * scale;
  if (filter == ResizeFilter::Nearest) {
    // The pixel under the target's centre, in 64-bit integers so that no rounding error can move
    // it. With in = 5 and out = 2, the positions give 5 / 4 = 1 and 15 / 4 = 3.
    lo =
        std::uint32_t(std::min<std::uint64_t>((2 * std::uint64_t(i) + 1) * in / (2 * out), in - 1));
    w.push_back(1.0);
    return;
  }
  if (filter == ResizeFilter::Box) {
    // The target pixel covers [center − scale/2, center + scale/2) of the source axis.
    const double a = center - 0.5 * scale, b = center + 0.5 * scale;
    lo = std::uint32_t(std::clamp(std::floor(a), 0.0, double(in - 1)));
    // At least one source pixel is taken, even when the box is narrower than a pixel. With in = 5,
    // extent 5 and out = 2, position 0 covers 0 to 2.5: indices 0, 1, 2 with weights 1, 1, 0.5,
    // which make_taps turns into 0.4, 0.4, 0.2.
    const auto hi = std::uint32_t(std::clamp(std::ceil(b), double(lo + 1), double(in)));
    for (std::uint32_t j = lo; j < hi; ++j)
      w.push_back(std::max(0.0, std::min(b, double(j) + 1.0) - std::max(a, double(j))));
    return;
  }
  // When shrinking, the kernel is stretched by the scale so that the source pixels between two
  // targets all count, which prevents aliasing. When enlarging, it keeps its natural width.
  const double fscale = std::max(scale, 1.0);
  const double reach = support(filter) * fscale;
  // Casting truncates, so the 0.5 selects by pixel centre. Triangle from 8 to 4 pixels, position
  // 1: the scale is 2, the centre 3 and the reach 2, so lo = 1 and hi = 5. Indices 1 to 4 weigh
  // 0.25, 0.75, 0.75, 0.25, or 0.125, 0.375, 0.375, 0.125 once normalised.
  lo = std::uint32_t(std::max(center - reach + 0.5, 0.0));
  // Capped at the real pixel count, so that no tap reads past the row or the last line.
  const auto hi = std::uint32_t(std::min(center + reach + 0.5, double(in)));
  for (std::uint32_t j = lo; j < hi; ++j)
    w.push_back(kernel(filter, (double(j) - center + 0.5) / fscale));
}

Taps make_taps(std::uint32_t in, double extent, std::uint32_t out, ResizeFilter filter) {
  Taps t;
  t.start.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  std::vector<double> w;
  std::vector<std::int32_t> c;
  for (std::uint32_t i = 0; i < out; ++i) {
    std::uint32_t lo = 0;
    weights(in, extent, out, i, filter, lo, w);
    // Near an edge part of the kernel falls outside the picture. Dividing by the sum of what is
    // left keeps the border from darkening.
    double sum = 0.0;
    for (double v : w) sum += v;
    c.assign(w.size(), 0);
    std::int64_t csum = 0;
    std::size_t peak = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      w[k] = sum != 0.0 ? w[k] / sum : 0.0;
      c[k] = std::int32_t(std::lround(w[k] * kOne));
      csum += c[k];
      if (c[k] > c[peak]) peak = k;
    }
    // Rounding leftovers go to the heaviest weight, so that flat areas stay exactly flat.
    if (!c.empty()) c[peak] += std::int32_t(kOne - csum);
    // Zero weights at both ends are cut off, which saves work and lets RgbRowResizer make a row
    // sooner. Triangle at equal size gives the weights 1 and 0, and only the first stays. The
    // integer weights decide for both tables, so one start, count and offset serve them both.
    std::size_t first = 0, last = c.size();
    while (first < last && c[first] == 0) ++first;
    while (last > first && c[last - 1] == 0) --last;
    // The start moves along with the cut; otherwise the remaining weights would land on the wrong
    // source pixels.
    t.start[i] = lo + std::uint32_t(first);
    t.count[i] = std::uint32_t(last - first);
    t.offset[i] = std::uint32_t(t.coef.size());
    t.coef.insert(t.coef.end(), c.begin() + std::ptrdiff_t(first),
                  c.begin() + std::ptrdiff_t(last));
    t.coef_f.insert(t.coef_f.end(), w.begin() + std::ptrdiff_t(first),
                    w.begin() + std::ptrdiff_t(last));
  }
  return t;
}

// Expects kHalf to be in the sum already. Negative filter weights can take it below 0 or above 255
// next to sharp edges, and a bare cast to a byte would wrap around there.
inline std::uint8_t clamp8(std::int32_t acc) {
  const std::int32_t v = acc >> kBits;
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// From 254.5 up the result is 255 anyway, and the test also stops an overshoot before the cast.
inline std::uint8_t round8(float v) {
  return std::uint8_t(v <= 0.0f ? 0 : v >= 254.5f ? 255 : int(v + 0.5f));
}

// One output row's vertical taps over `values` bytes: n source rows `stride` apart.
__attribute__((target_clones("avx2", "default"))) void vertical_taps(
    const std::uint8_t* src, std::size_t stride, const std::int32_t* coef, std::uint32_t n,
    std::size_t values, std::uint8_t* out) {
  constexpr std::size_t kBlock = 512;  // the accumulators stay in the first-level cache
  std::int32_t acc[kBlock];
  for (std::size_t i0 = 0; i0 < values; i0 += kBlock) {
    const std::size_t m = std::min(kBlock, values - i0);
    // The rounding half goes in once per value, not once per tap.
    for (std::size_t i = 0; i < m; ++i) acc[i] = kHalf;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t* row = src + std::size_t(k) * stride + i0;
      const std::int32_t c = coef[k];
      for (std::size_t i = 0; i < m; ++i) acc[i] += std::int32_t(row[i]) * c;
    }
    for (std::size_t i = 0; i < m; ++i) out[i0 + i] = clamp8(acc[i]);
  }
}

// The channel count is a template parameter so that the inner loops have a fixed length. Input
// pixels are interleaved, hence the steps of C.
template <int C>
void horizontal_taps(const std::uint8_t* in, const Taps& t, std::uint32_t out_w,
                     std::uint8_t* out) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::int32_t* c = t.coef.data() + t.offset[x];
    const std::uint8_t* p = in + std::size_t(t.start[x]) * C;
    std::int32_t acc[C];
    for (int ch = 0; ch < C; ++ch) acc[ch] = kHalf;
    for (std::uint32_t k = 0; k < t.count[x]; ++k, p += C)
      for (int ch = 0; ch < C; ++ch) acc[ch] += std::int32_t(p[ch]) * c[k];
    for (int ch = 0; ch < C; ++ch) out[C * std::size_t(x) + ch] = clamp8(acc[ch]);
  }
}

// Premultiplied RGBA: the vertical taps into floats, colour weighed by alpha / 255.
__attribute__((target_clones("avx2", "default"))) void vertical_taps_premultiplied(
    const std::uint8_t* src, std::size_t stride, const float* coef, std::uint32_t n,
    std::size_t pixels, float* out) {
  std::fill(out, out + pixels * 4, 0.0f);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* row = src + std::size_t(k) * stride;
    const float c = coef[k];
    for (std::size_t i = 0; i < pixels; ++i) {
      // Alpha keeps its 0..255 scale while colour is weighed by alpha / 255, so a fully
      // transparent pixel adds no colour of its own to its neighbours.
      const float a = c * float(row[4 * i + 3]);
      const float ca = a * (1.0f / 255.0f);
      out[4 * i] += ca * float(row[4 * i]);
      out[4 * i + 1] += ca * float(row[4 * i + 1]);
      out[4 * i + 2] += ca * float(row[4 * i + 2]);
      out[4 * i + 3] += a;
    }
  }
}

void horizontal_taps_premultiplied(const float* in, const Taps& t, std::uint32_t out_w,
                                   std::uint8_t* out) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const float* c = t.coef_f.data() + t.offset[x];
    const float* p = in + std::size_t(t.start[x]) * 4;
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < t.count[x]; ++k, p += 4)
      for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * c[k];
    std::uint8_t* o = out + 4 * std::size_t(x);
    o[3] = round8(acc[3]);
    // The division uses the unrounded alpha, which is at least 0.5 whenever the rounded one is not
    // 0. Red 200 at alpha 255 and red 0 at alpha 0, half each, sum to 100 and 127.5; 100 × 255 /
    // 127.5 gives 200 back. A pixel of alpha 0 gets colour 0.
    const float unweigh = o[3] != 0 ? 255.0f / acc[3] : 0.0f;
    for (int ch = 0; ch < 3; ++ch) o[ch] = round8(acc[ch] * unweigh);
  }
}

Result<std::vector<std::uint8_t>> resize(std::span<const std::uint8_t> pixels, int channels,
                                         std::uint32_t src_w, std::uint32_t src_h,
                                         std::uint32_t dst_w, std::uint32_t dst_h,
                                         ResizeFilter filter, bool premultiplied,
                                         double extent_w = 0, double extent_h = 0) {
  // An extent that is zero, negative or larger than the buffer means the whole axis; the wrappers
  // that pass none rely on this.
  if (extent_w <= 0 || extent_w > src_w) extent_w = src_w;
  if (extent_h <= 0 || extent_h > src_h) extent_h = src_h;
  const std::size_t src_stride = std::size_t(src_w) * std::size_t(channels);
  // The taps index the buffer without further checks, so its length has to match the stated size
  // exactly.
  if (pixels.size() != src_stride * src_h)
    return fail("Source image error: buffer of " + std::to_string(pixels.size()) +
                " bytes for an image of " + std::to_string(src_w) + "x" + std::to_string(src_h));
  std::vector<std::uint8_t> out(std::size_t(dst_w) * dst_h * std::size_t(channels));
  // An empty target succeeds even when the source is empty too, so this test comes before the one
  // for the source.
  if (out.empty()) return out;
  if (pixels.empty()) return fail("Resize error: the source image is empty");
  // Not only a shortcut: Gaussian weighs neighbours even at equal size and would blur the picture.
  if (src_w == dst_w && src_h == dst_h && extent_w == src_w && extent_h == src_h) {
    std::copy(pixels.begin(), pixels.end(), out.begin());
    return out;
  }

  const Taps horiz = make_taps(src_w, extent_w, dst_w, filter);
  const Taps vert = make_taps(src_h, extent_h, dst_h, filter);
  const std::size_t dst_stride = std::size_t(dst_w) * std::size_t(channels);
  // The tap tables are only read, and each target row is written by one task, so no locking is
  // needed. The scratch rows belong to a block of rows.
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, dst_h, 4),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        std::vector<std::uint8_t> row(premultiplied ? 0 : src_stride);  // vertically filtered
        std::vector<float> row_f(premultiplied ? src_stride : 0);
        for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
          const std::uint8_t* first = pixels.data() + std::size_t(vert.start[y]) * src_stride;
          std::uint8_t* dst = out.data() + std::size_t(y) * dst_stride;
          if (premultiplied) {
            vertical_taps_premultiplied(first, src_stride, vert.coef_f.data() + vert.offset[y],
                                        vert.count[y], src_w, row_f.data());
            horizontal_taps_premultiplied(row_f.data(), horiz, dst_w, dst);
            continue;
          }
          vertical_taps(first, src_stride, vert.coef.data() + vert.offset[y], vert.count[y],
                        src_stride, row.data());
          switch (channels) {
            case 1:
              horizontal_taps<1>(row.data(), horiz, dst_w, dst);
              break;
            case 3:
              horizontal_taps<3>(row.data(), horiz, dst_w, dst);
              break;
            default:
              horizontal_taps<4>(row.data(), horiz, dst_w, dst);
              break;
          }
        }
      });
  return out;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit) {
  // A picture that already fits keeps its size; nothing is enlarged.
  if (width <= limit && height <= limit) return {width, height};
  const double ratio = double(width) / double(height);
  // A very flat picture keeps at least one pixel: 10000x2 within 1000 gives 0.2, which rounds to 0
  // and becomes 1.
  auto side = [](double v) {
    v = std::clamp(std::round(v), 0.0, 4294967295.0);
    return std::max<std::uint32_t>(std::uint32_t(v), 1);
  };
  // 6000x4000 within 2560 has the ratio 1.5 and gives 2560x1707. A square takes the branch below
  // and gets the limit on both sides.
  if (width > height) return {limit, side(double(limit) / ratio)};
  return {side(ratio * double(limit)), limit};
}

Result<std::vector<std::uint8_t>> resize_rgb8(std::span<const std::uint8_t> pixels,
                                              std::uint32_t src_w, std::uint32_t src_h,
                                              std::uint32_t dst_w, std::uint32_t dst_h,
                                              ResizeFilter filter) {
  return resize(pixels, 3, src_w, src_h, dst_w, dst_h, filter, false);
}

// The extent may end inside the last pixel, as after a reduced decode: 1001 pixels at a scale of
// 1/8 fill 125.125 of a 126-pixel row. Scaling by the extent keeps that partly filled edge from
// shifting the picture.
Result<std::vector<std::uint8_t>> resize_rgb8_extent(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t src_w, std::uint32_t src_h,
                                                     double extent_w, double extent_h,
                                                     std::uint32_t dst_w, std::uint32_t dst_h,
                                                     ResizeFilter filter) {
  return resize(pixels, 3, src_w, src_h, dst_w, dst_h, filter, false, extent_w, extent_h);
}

struct RgbRowResizer::State {
  std::uint32_t src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
  std::size_t src_stride = 0, dst_stride = 0;
  bool copy = false;  // equal sizes: the rows pass unchanged, as resize gives them back
  Taps horiz, vert;
  std::vector<std::uint32_t> keep_from;  // the lowest source row any target row from y reaches
  std::vector<std::uint8_t> held;        // source rows first_held, first_held + 1, …
  // `received` counts the source rows taken in and `next` is the first target row not yet made.
  // Between calls, `held` covers the source rows from first_held up to `received`.
  std::uint32_t first_held = 0, received = 0, next = 0;
  std::vector<std::uint8_t> made;
  // Gets the finished rows in order, top to bottom; its false is passed back through rows().
  RowsOut out;
};

RgbRowResizer::RgbRowResizer(std::uint32_t src_w, std::uint32_t src_h, double extent_w,
                             double extent_h, std::uint32_t dst_w, std::uint32_t dst_h,
                             ResizeFilter filter, RowsOut out)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  if (extent_w <= 0 || extent_w > src_w) extent_w = src_w;
  if (extent_h <= 0 || extent_h > src_h) extent_h = src_h;
  s.src_w = src_w;
  s.src_h = src_h;
  s.dst_w = dst_w;
  s.dst_h = dst_h;
  s.src_stride = std::size_t(src_w) * 3;
  s.dst_stride = std::size_t(dst_w) * 3;
  s.out = std::move(out);
  s.copy = src_w == dst_w && src_h == dst_h && extent_w == src_w && extent_h == src_h;
  // The tables stay empty here; rows() deals with copying and with an empty target before it would
  // use them.
  if (s.copy || dst_w == 0 || dst_h == 0 || src_w == 0 || src_h == 0) return;
  s.horiz = make_taps(src_w, extent_w, dst_w, filter);
  s.vert = make_taps(src_h, extent_h, dst_h, filter);
  s.keep_from.resize(dst_h);
  std::uint32_t low = src_h;
  // A running minimum from the bottom up, since cutting zero weights can leave the starts out of
  // order. Starts 0, 3, 2, 5 give 0, 2, 2, 5: row 2 must outlive target row 1 because target row 2
  // still reads it.
  for (std::uint32_t y = dst_h; y-- > 0;) s.keep_from[y] = low = std::min(low, s.vert.start[y]);
}

RgbRowResizer::~RgbRowResizer() = default;

// `next` moves before the rows are handed out, so this can be true although the receiver refused
// the last ones; the result of rows() tells that.
bool RgbRowResizer::done() const { return s_->next == s_->dst_h; }

// Takes the source in bands of any height, from the top down, and makes the target rows they
// complete. The tables and tap loops are those of resize, so the bytes equal a whole-image resize.
// False means too many rows or a refusal by the receiver.
bool RgbRowResizer::rows(const std::uint8_t* rgb, std::uint32_t count) {
  State& s = *s_;
  // `received` never passes src_h, so the subtraction cannot wrap.
  if (count > s.src_h - s.received) return false;
  if (s.copy) {
    s.received += count;
    s.next += count;
    return s.out(rgb, count);
  }
  s.received += count;
  if (s.dst_w == 0 || s.dst_h == 0) {
    s.next = s.dst_h;
    return true;
  }
  // The rows no target row still to make reaches are let go before the new ones go in.
  const std::uint32_t keep = s.next < s.dst_h ? s.keep_from[s.next] : s.received;
  if (keep > s.first_held) {
    // A strong reduction can skip source rows that have not arrived yet, so no more is dropped
    // than is held; first_held then still names the first row in the buffer.
    const std::size_t drop =
        std::min<std::size_t>(keep - s.first_held, s.held.size() / s.src_stride);
    s.held.erase(s.held.begin(), s.held.begin() + std::ptrdiff_t(drop * s.src_stride));
    s.first_held += std::uint32_t(drop);
  }
  s.held.insert(s.held.end(), rgb, rgb + std::size_t(count) * s.src_stride);
  // A target row is ready once its last tap has arrived: start 4 and count 3 need 7 rows received.
  // Stopping at the first row that is not ready keeps the output in order.
  std::uint32_t ready = s.next;
  while (ready < s.dst_h && s.vert.start[ready] + s.vert.count[ready] <= s.received) ++ready;
  // A band may complete no target row; that is a success, and the receiver is not called.
  if (ready == s.next) return true;
  s.made.resize(std::size_t(ready - s.next) * s.dst_stride);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(s.next, ready, 4),
                    [&](const tbb::blocked_range<std::uint32_t>& ys) {
                      std::vector<std::uint8_t> row(s.src_stride);
                      for (std::uint32_t y = ys.begin(); y < ys.end(); ++y) {
                        // Source row numbers become positions in `held`. keep_from guarantees that
                        // the start is not below first_held.
                        const std::uint8_t* first =
                            s.held.data() +
                            std::size_t(s.vert.start[y] - s.first_held) * s.src_stride;
                        vertical_taps(first, s.src_stride, s.vert.coef.data() + s.vert.offset[y],
                                      s.vert.count[y], s.src_stride, row.data());
                        horizontal_taps<3>(row.data(), s.horiz, s.dst_w,
                                           s.made.data() + std::size_t(y - s.next) * s.dst_stride);
                      }
                    });
  const std::uint32_t n = ready - s.next;
  s.next = ready;
  // The pointer is to a buffer that later calls reuse, so the receiver has to consume the rows
  // before it returns.
  return s.out(s.made.data(), n);
}

Result<std::vector<std::uint8_t>> resize_rgba8(std::span<const std::uint8_t> pixels,
                                               std::uint32_t src_w, std::uint32_t src_h,
                                               std::uint32_t dst_w, std::uint32_t dst_h,
                                               ResizeFilter filter, ResizeAlpha alpha) {
  // With any other alpha mode the four channels are filtered independently in fixed point, and
  // alpha does not weigh the colour.
  return resize(pixels, 4, src_w, src_h, dst_w, dst_h, filter, alpha == ResizeAlpha::Premultiplied);
}

Result<std::vector<std::uint8_t>> resize_plane8(std::span<const std::uint8_t> pixels,
                                                std::uint32_t src_w, std::uint32_t src_h,
                                                std::uint32_t dst_w, std::uint32_t dst_h,
                                                ResizeFilter filter) {
  return resize(pixels, 1, src_w, src_h, dst_w, dst_h, filter, false);
}

}  // namespace zv::imaging
