// Choosing a source for a new spot: the ring of pixels around the spot is compared with the
// same ring moved by candidate offsets, on a coarse grid of offsets and then around the best.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "spot_geometry.h"
#include "zelvio/healing/healing.h"

namespace zv::healing {
namespace {

struct Search {
  const std::uint8_t* px;
  std::int64_t W, H;
  float fx, fy, rho, t, o, s;
  std::vector<std::int64_t> samples;  // pixel indices (row * W + column)
  std::int64_t min_col = 0, max_col = 0, min_row = 0, max_row = 0;  // of the samples
  std::optional<double> best;
  std::int64_t best_dx = 0, best_dy = 0;

  void consider(std::int64_t dx, std::int64_t dy) {
    const float len = std::sqrt(float(dx * dx + dy * dy));
    if (len < 2.0f * rho + t) return;
    const float cx = fx + float(dx), cy = fy + float(dy);
    if (cx < o || cy < o || cx + o > float(W) || cy + o > float(H)) return;
    // The test above keeps the moved ring inside; this one holds against float rounding.
    if (min_col + dx < 0 || max_col + dx >= W || min_row + dy < 0 || max_row + dy >= H) return;
    const double penalty = 1.0 + 0.001 * double(len) / double(s);
    const double count = double(samples.size());
    const std::int64_t shift = dy * W + dx;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const std::uint8_t* a = px + std::size_t(samples[k]) * 4;
      const std::uint8_t* b = px + std::size_t(samples[k] + shift) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const std::int64_t diff = std::int64_t(a[ch]) - std::int64_t(b[ch]);
        sum += diff * diff;
      }
      // A candidate that can no longer beat the best is given up.
      if ((k + 1) % 32 == 0 && best && *best <= double(sum) / count * penalty) return;
    }
    const double score = double(sum) / count * penalty;
    if (!best || score < *best) {
      best = score;
      best_dx = dx;
      best_dy = dy;
    }
  }
};

}  // namespace

HealSpot find_heal_source(std::span<const std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height, float x, float y, float r) {
  HealSpot out{x, y, r, x, y};
  if (width < 8 || height < 8 || rgba.size() != std::size_t(width) * height * 4) return out;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r)) return out;
  const SpotGeometry g = spot_geometry(width, height, x, y, r);
  Search se{rgba.data(), width, height, g.fx, g.fy, g.rho, 0, 0, 0, {}, 0, 0, 0, 0, {}, 0, 0};
  se.t = std::max(0.6f * g.rho, 3.0f);
  se.o = g.rho + se.t;
  const float m = float(std::min(width, height));
  se.s = std::min(std::max(6.0f * g.rho, 24.0f), m * 0.5f);
  // No outer circle this wide fits inside the image, wherever it is moved.
  if (2.0f * se.o > float(width) || 2.0f * se.o > float(height)) return out;

  const auto E = std::int64_t(std::ceil(se.o));
  const std::int64_t rx = pixel_of(g.fx), ry = pixel_of(g.fy);
  std::vector<std::int64_t> ring;
  for (std::int64_t j = -E; j <= E; ++j) {
    const std::int64_t row = ry + j;
    if (row < 0 || row >= se.H) continue;
    for (std::int64_t i = -E; i <= E; ++i) {
      const std::int64_t col = rx + i;
      if (col < 0 || col >= se.W) continue;
      const float dx = float(col) + 0.5f - g.fx, dy = float(row) + 0.5f - g.fy;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d > g.rho && d <= se.o) ring.push_back(row * se.W + col);
    }
  }
  const std::size_t step = std::max<std::size_t>(ring.size() / 2000, 1);
  for (std::size_t k = 0; k < ring.size(); k += step) se.samples.push_back(ring[k]);
  if (se.samples.empty()) return out;
  se.min_col = se.min_row = std::numeric_limits<std::int64_t>::max();
  se.max_col = se.max_row = std::numeric_limits<std::int64_t>::min();
  for (const std::int64_t p : se.samples) {
    se.min_col = std::min(se.min_col, p % se.W);
    se.max_col = std::max(se.max_col, p % se.W);
    se.min_row = std::min(se.min_row, p / se.W);
    se.max_row = std::max(se.max_row, p / se.W);
  }

  const auto S = std::int64_t(se.s);
  std::int64_t grid = S / 24;
  if (grid < 2) grid = 1;
  for (std::int64_t dy = -S; dy <= S; dy += grid)
    for (std::int64_t dx = -S; dx <= S; dx += grid) se.consider(dx, dy);
  if (S >= 48 && se.best) {
    const std::int64_t bx = se.best_dx, by = se.best_dy;
    for (std::int64_t dy = by - grid; dy <= by + grid; ++dy)
      for (std::int64_t dx = bx - grid; dx <= bx + grid; ++dx) se.consider(dx, dy);
  }
  if (!se.best) return out;
  out.sx = (g.fx + float(se.best_dx)) / float(width);
  out.sy = (g.fy + float(se.best_dy)) / float(height);
  return out;
}

}  // namespace zv::healing
