/*
 * Estimates how hazy each region of a photo is. The estimator averages the darkest linear colour
 * channel over a coarse grid, blurs the grid and divides it by a high percentile, the ambient
 * light, which gives a plane of values from 0 to 1. That plane can be drawn as a grey RGBA image
 * and later averaged back into a grid. Both directions of that trip depend on the square-root
 * coding, and haze_grid sets the cell layout wherever a plane is built from pixels. The image does
 * not carry the ambient level, so the caller has to keep it and pass it back in.
 */
#include "zelvio/gpu/model/haze.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zv::gpu {
namespace {

// One cell of value 0 stands for no haze. The plane keeps sides of 1, which haze_plane_to_image
// needs for its clamps.
HazeEstimate fallback(float air) { return HazeEstimate{{0.0f}, 1, 1, air}; }

// Pixel span [begin, end) of cell `c` of `cells` along a side of `n` pixels; never empty.
std::pair<std::uint64_t, std::uint64_t> cell_span(std::uint64_t n, std::uint64_t cells,
                                                  std::uint64_t c) {
  // Integer division spreads the remainder: 10 pixels in 4 cells start at 0, 2, 5 and 7, so cell 1
  // is [2, 5). Neighbouring cells meet without gaps as long as n >= cells.
  const std::uint64_t begin = n * c / cells;
  return {begin, std::max(begin + 1, n * (c + 1) / cells)};
}

const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      // The sRGB decoding curve. Its straight part covers bytes 0 to 10, since 10 / 255 = 0.039
      // and 11 / 255 = 0.043.
      a[std::size_t(i)] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return a;
  }();
  return t;
}

// Separable Gaussian, first along rows then along columns; taps beyond the edge clamp.
void smooth(std::vector<float>& v, int w, int h) {
  // The blur scales with the longer side: 64 cells give sigma 1.28 and radius ceil(3.84) = 4, so
  // nine taps. The floor of 0.5 keeps sigma above zero on tiny grids.
  const float sigma = std::max(0.02f * float(std::max(w, h)), 0.5f);
  const int r = int(std::ceil(3 * sigma));
  auto weights = gaussian_weights(sigma, -r, r);
  // Dividing by the sum makes the weights add up to 1, so a flat plane keeps its level.
  float sum = 0;
  for (float x : weights) sum += x;
  for (float& x : weights) x /= sum;
  // The row pass writes to a second buffer because neighbours still need the unblurred values.
  std::vector<float> tmp(v.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int k = -r; k <= r; ++k)
        acc += weights[std::size_t(k + r)] * v[std::size_t(y * w + std::clamp(x + k, 0, w - 1))];
      tmp[std::size_t(y * w + x)] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int k = -r; k <= r; ++k)
        acc += weights[std::size_t(k + r)] * tmp[std::size_t(std::clamp(y + k, 0, h - 1) * w + x)];
      v[std::size_t(y * w + x)] = acc;
    }
}

}  // namespace

// Weights for lo to hi, both included, are not normalised; smooth does that itself. Sigma must not
// be 0, and lo > hi gives an empty list.
std::vector<float> gaussian_weights(float sigma, int lo, int hi) {
  std::vector<float> w;
  for (int x = lo; x <= hi; ++x) {
    const auto sq = std::int64_t(x) * x;
    w.push_back(std::exp(-float(sq) / (2 * sigma * sigma)));
  }
  return w;
}

HazeGrid haze_grid(std::uint32_t width, std::uint32_t height) {
  // Shrinks the longer side to 64 but never enlarges: 6000 x 4000 becomes 64 x 43, while 40 x 30
  // stays as it is. A very thin side that rounds to 0 is raised to 1.
  const float k = std::min(64.0f / float(std::max(width, height)), 1.0f);
  auto side = [k](std::uint32_t n) {
    return std::max<std::uint32_t>(std::uint32_t(std::round(float(n) * k)), 1);
  };
  return {side(width), side(height)};
}

HazeEstimate estimate_haze_plane(const std::uint8_t* bytes, std::size_t count, std::uint32_t width,
                                 std::uint32_t height) {
  if (width == 0 || height == 0) return fallback(1.0f);
  const std::uint64_t W = width, H = height;
  // The pixel size is inferred from the byte count, so rows must be packed without padding. Bytes
  // after the third in a pixel are ignored.
  const std::uint64_t bpp = count / (W * H);
  if (bpp < 3 || !bytes) return fallback(1.0f);
  const auto& lin = linear_table();
  const HazeGrid grid = haze_grid(width, height);
  std::vector<float> cells(std::size_t(grid.w) * grid.h);
  for (std::uint64_t cy = 0; cy < grid.h; ++cy) {
    const auto [y0, y1] = cell_span(H, grid.h, cy);
    const std::uint64_t rows = y1 - y0, nr = std::min<std::uint64_t>(rows, 8);
    for (std::uint64_t cx = 0; cx < grid.w; ++cx) {
      const auto [x0, x1] = cell_span(W, grid.w, cx);
      const std::uint64_t cols = x1 - x0, nc = std::min<std::uint64_t>(cols, 8);
      double sum = 0;
      for (std::uint64_t i = 0; i < nr; ++i) {
        // Samples sit at the middles of nr equal strips. With 94 rows and 8 samples the offsets
        // run from 94 / 16 = 5 to 1410 / 16 = 88; with 8 rows or fewer every row is read once.
        const std::uint64_t y = std::min(y0 + (2 * i + 1) * rows / (2 * nr), H - 1);
        for (std::uint64_t j = 0; j < nc; ++j) {
          const std::uint64_t x = std::min(x0 + (2 * j + 1) * cols / (2 * nc), W - 1);
          const std::uint8_t* p = bytes + (y * W + x) * bpp;
          sum += std::min({lin[p[0]], lin[p[1]], lin[p[2]]});  // the dark channel
        }
      }
      cells[std::size_t(cy * grid.w + cx)] = float(sum / double(nr * nc));
    }
  }
  // Blurring comes before the percentile, so a lone bright cell is spread out before it can set
  // the ambient level.
  smooth(cells, int(grid.w), int(grid.h));
  // The ambient light: the level that 99.5 % of the cells do not exceed.
  std::vector<float> sorted = cells;
  // nth_element reorders its input, hence the copy: `cells` must keep its grid positions. For 64 x
  // 43 = 2752 cells the index is 2738; for a single cell it is 0.
  const std::size_t n = sorted.size();
  const std::size_t idx = std::min(std::size_t(std::floor(float(n) * 0.995f)), n - 1);
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(idx), sorted.end());
  // The lower bound prevents a division by zero on a black photo and keeps very dark ones from
  // being stretched to full haze.
  const float air = std::max(sorted[idx], 0.05f);
  for (float& v : cells) v = std::clamp(v / air, 0.0f, 1.0f);
  return HazeEstimate{std::move(cells), grid.w, grid.h, air};
}

std::vector<std::uint8_t> haze_plane_to_image(const HazeEstimate& e, std::uint32_t width,
                                              std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  const float pw = float(e.plane_w), ph = float(e.plane_h);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    // Cells missing from a plane shorter than its stated size read as 0.
    const std::size_t i = std::size_t(y) * e.plane_w + x;
    return i < e.plane.size() ? e.plane[i] : 0.0f;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    // Pixel centres are mapped to cell centres, and the clamp holds the border flat. From 50 cells
    // to 100 rows, row 0 gives -0.25, clamped to 0, and row 1 gives 0.25. Plane sides must be at
    // least 1.
    const float py = std::clamp((float(y) + 0.5f) / float(height) * ph - 0.5f, 0.0f, ph - 1);
    const auto y0 = std::uint32_t(std::floor(py));
    const auto y1 = std::min(y0 + 1, e.plane_h - 1);
    const float fy = py - float(y0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float px = std::clamp((float(x) + 0.5f) / float(width) * pw - 0.5f, 0.0f, pw - 1);
      const auto x0 = std::uint32_t(std::floor(px));
      const auto x1 = std::min(x0 + 1, e.plane_w - 1);
      const float fx = px - float(x0);
      const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
      const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
      const float v = std::clamp(top + (bottom - top) * fy, 0.0f, 1.0f);
      // Square-root coding gives faint veils more of the grey levels.
      const auto g = std::uint8_t(std::clamp(std::round(std::sqrt(v) * 255.0f), 0.0f, 255.0f));
      std::uint8_t* p = &out[(std::size_t(y) * width + x) * 4];
      p[0] = p[1] = p[2] = g;
      p[3] = 255;
    }
  }
  return out;
}

HazeEstimate haze_plane_from_image(const std::uint8_t* rgba, std::size_t count, std::uint32_t width,
                                   std::uint32_t height, float air) {
  const std::uint64_t W = width, H = height;
  // On unusable input the caller's ambient level is kept and only the plane is replaced.
  if (W == 0 || H == 0 || !rgba || count < W * H * 4) return fallback(air);
  const HazeGrid grid = haze_grid(width, height);
  std::vector<float> cells(std::size_t(grid.w) * grid.h);
  for (std::uint64_t cy = 0; cy < grid.h; ++cy) {
    const auto [y0, y1] = cell_span(H, grid.h, cy);
    for (std::uint64_t cx = 0; cx < grid.w; ++cx) {
      const auto [x0, x1] = cell_span(W, grid.w, cx);
      double sum = 0;
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) {
          // Squaring undoes the square-root coding before averaging: 0.25 is stored as 128 and
          // returns as about 0.252. The first channel is enough because the three are written
          // equal.
          const double g = rgba[(y * W + x) * 4] / 255.0;
          sum += g * g;
        }
      cells[std::size_t(cy * grid.w + cx)] = float(sum / double((y1 - y0) * (x1 - x0)));
    }
  }
  return HazeEstimate{std::move(cells), grid.w, grid.h, air};
}

}  // namespace zv::gpu
