// Applying heal spots. Each spot works on a square patch around its disc: the source patch is
// copied in, plus a correction grid that is exact (target − source) outside the disc and
// harmonic inside it, so the copy meets its surroundings without a seam. The harmonic fill is
// solved coarse to fine, so large discs converge in a few sweeps at full size.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "spot_geometry.h"
#include "zelvio/healing/healing.h"

namespace zv::healing {
namespace {

// One grid of the correction for one color channel, stored row by row. Cells with unknown set are
// solved for; the others are fixed boundary values that the solver reads but does not change. The
// index lists depend on unknown and on the size, so index_unknowns must run again after either
// changes.
struct Level {
  std::int64_t w = 0, h = 0;
  std::vector<float> v;
  std::vector<std::uint8_t> unknown;
  std::vector<std::int64_t> even, odd;  // unknown cells by (row + column) parity, in scan order
};

// Splits the unknown cells like the colors of a chessboard. The four neighbours of a cell have the
// other parity, so relax can update one list without its cells reading each other.
void index_unknowns(Level& l) {
  l.even.clear();
  l.odd.clear();
  for (std::int64_t y = 0; y < l.h; ++y)
    for (std::int64_t x = 0; x < l.w; ++x)
      if (l.unknown[std::size_t(y * l.w + x)])
        ((x + y) % 2 == 0 ? l.even : l.odd).push_back(y * l.w + x);
}

// Red-black successive over-relaxation of the unknown cells towards their neighbours' mean.
void relax(Level& l, int max_sweeps, float omega) {
  float* v = l.v.data();
  const std::int64_t w = l.w, h = l.h;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    // Largest step of this sweep, used to stop early.
    float change = 0.0f;
    for (const auto* cells : {&l.even, &l.odd})
      for (const std::int64_t i : *cells) {
        const std::int64_t x = i % w, y = i / w;
        float sum = 0.0f;
        int count = 0;
        // Neighbours beyond the grid are left out of the mean, so a corner cell averages two
        // values and an edge cell three.
        if (x > 0) sum += v[i - 1], ++count;
        if (x + 1 < w) sum += v[i + 1], ++count;
        if (y > 0) sum += v[i - w], ++count;
        if (y + 1 < h) sum += v[i + w], ++count;
        // A 1 x 1 grid has no neighbours; this avoids a division by zero.
        if (count == 0) continue;
        // A factor above 1 overshoots the mean to converge faster: from 0 towards a mean of 0.1,
        // omega 1.9 moves the cell to 0.19. It has to stay below 2, or the sweeps do not converge.
        const float delta = omega * (sum / float(count) - v[i]);
        v[i] += delta;
        change = std::max(change, std::fabs(delta));
      }
    // Values are on a scale where one 8-bit step is about 0.0039, so this threshold is nearly 400
    // times finer than a visible step.
    if (change < 0.00001f) break;
  }
}

// Halves the grid, rounding up, so 11 cells become 6. A coarse cell is known as soon as one of its
// up to four fine cells is, and averages just the known ones: 0.2 and 0.4 beside two unknown cells
// give a known 0.3.
Level coarser(const Level& f) {
  Level c;
  c.w = (f.w + 1) / 2;
  c.h = (f.h + 1) / 2;
  c.v.assign(std::size_t(c.w * c.h), 0.0f);
  c.unknown.assign(std::size_t(c.w * c.h), 1);
  for (std::int64_t y = 0; y < c.h; ++y)
    for (std::int64_t x = 0; x < c.w; ++x) {
      float sum = 0.0f;
      int known = 0;
      for (std::int64_t dy = 0; dy < 2; ++dy)
        for (std::int64_t dx = 0; dx < 2; ++dx) {
          const std::int64_t fx = 2 * x + dx, fy = 2 * y + dy;
          // With an odd size the last block reaches past the edge.
          if (fx >= f.w || fy >= f.h) continue;
          const std::size_t i = std::size_t(fy * f.w + fx);
          if (!f.unknown[i]) sum += f.v[i], ++known;
        }
      // Otherwise the cell stays unknown with a placeholder of 0, which solve_membrane overwrites
      // before relaxing that level.
      if (known > 0) {
        c.unknown[std::size_t(y * c.w + x)] = 0;
        c.v[std::size_t(y * c.w + x)] = sum / float(known);
      }
    }
  index_unknowns(c);
  return c;
}

// Fills the unknown cells of `level0` (known cells fixed) with a membrane: harmonic inside.
void solve_membrane(Level& level0) {
  // The caller's level is moved into the list and moved back at the end, so it holds no usable
  // data in between. Coarsening stops at a side under 8, at 64 or fewer unknown cells, or at 12
  // levels.
  std::vector<Level> levels;
  levels.push_back(std::move(level0));
  index_unknowns(levels[0]);
  while (levels.back().w >= 8 && levels.back().h >= 8 &&
         levels.back().even.size() + levels.back().odd.size() > 64 && levels.size() < 12)
    levels.push_back(coarser(levels.back()));

  // References into the list are taken only now that it has stopped growing, since a push_back
  // could invalidate them.
  Level& top = levels.back();
  double known_sum = 0.0;
  std::size_t known = 0;
  for (std::size_t i = 0; i < top.v.size(); ++i)
    if (!top.unknown[i]) known_sum += top.v[i], ++known;
  // The mean of the known cells is a closer start than zero. The sum is kept in double to limit
  // rounding.
  const float mean = known > 0 ? float(known_sum / double(known)) : 0.0f;
  for (std::size_t i = 0; i < top.v.size(); ++i)
    if (top.unknown[i]) top.v[i] = mean;
  // The coarsest grid is solved nearly to convergence; many sweeps are affordable there because it
  // is small.
  relax(top, 4000, 1.9f);

  // Runs from the second coarsest level down to 0: with three levels, k is 1 and then 0. With a
  // single level the body is skipped, as the relaxation above has already solved it.
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    const Level& c = levels[k + 1];
    Level& f = levels[k];
    for (std::int64_t y = 0; y < f.h; ++y)
      for (std::int64_t x = 0; x < f.w; ++x) {
        if (!f.unknown[std::size_t(y * f.w + x)]) continue;
        // Maps the centre of a fine cell to coarse coordinates: x = 5 gives 2.25, so coarse cell 2
        // weighs 3/4 and cell 3 weighs 1/4. The clamp handles x = 0, which would give -0.25.
        const float X = std::clamp((float(x) - 0.5f) / 2.0f, 0.0f, float(c.w - 1));
        const float Y = std::clamp((float(y) - 0.5f) / 2.0f, 0.0f, float(c.h - 1));
        const auto x0 = std::int64_t(std::floor(X)), y0 = std::int64_t(std::floor(Y));
        const std::int64_t x1 = std::min(x0 + 1, c.w - 1), y1 = std::min(y0 + 1, c.h - 1);
        const float ax = X - float(x0), ay = Y - float(y0);
        auto at = [&](std::int64_t cx, std::int64_t cy) { return c.v[std::size_t(cy * c.w + cx)]; };
        f.v[std::size_t(y * f.w + x)] = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) +
                                        ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
      }
    // The interpolated start already has the broad shape, so a few sweeps suffice to smooth the
    // detail.
    relax(f, 40, 1.7f);
  }
  level0 = std::move(levels[0]);
}

// Heals one spot in place. The first pass reads source and target into float buffers, then the
// correction is solved per channel, and the last pass writes the disc. Reading must finish before
// writing, because the source patch may overlap the disc.
void heal_one(std::uint8_t* px, std::uint32_t width, std::uint32_t height, const HealSpot& spot) {
  const SpotGeometry g = spot_geometry(width, height, spot.x, spot.y, spot.r);
  // The patch reaches R + 2 cells from its centre on each side: R = 3 gives 11 cells, offsets -5
  // to 5.
  const std::int64_t R = g.R, n = 2 * R + 5;
  const std::int64_t W = width, H = height;
  const std::int64_t cx = pixel_of(spot.x * float(width)), cy = pixel_of(spot.y * float(height));
  const std::int64_t scx = pixel_of(spot.sx * float(width));
  const std::int64_t scy = pixel_of(spot.sy * float(height));
  // A patch that misses the image has nothing to repair.
  if (cx + R + 2 < 0 || cy + R + 2 < 0 || cx - R - 2 >= W || cy - R - 2 >= H) return;

  const std::size_t cells = std::size_t(n * n);
  std::vector<float> source(cells * 3);
  Level d[3];
  for (auto& l : d) {
    l.w = l.h = n;
    l.v.assign(cells, 0.0f);
  }
  std::vector<std::uint8_t> unknown(cells, 0);
  std::size_t unknowns = 0;
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = std::size_t(j * n + i);
      const std::int64_t tx = cx - R - 2 + i, ty = cy - R - 2 + j;
      // A source patch that hangs over the border repeats the nearest edge pixels.
      const std::int64_t sx = std::clamp<std::int64_t>(scx - R - 2 + i, 0, W - 1);
      const std::int64_t sy = std::clamp<std::int64_t>(scy - R - 2 + j, 0, H - 1);
      const std::uint8_t* s = px + (std::size_t(sy) * width + std::size_t(sx)) * 4;
      const bool inside = tx >= 0 && tx < W && ty >= 0 && ty < H;
      // Outside the image the target is taken to equal the source, which makes the correction
      // there a known zero.
      const std::uint8_t* t = inside ? px + (std::size_t(ty) * width + std::size_t(tx)) * 4 : s;
      if (inside) {
        const float dx = float(tx) + 0.5f - g.fx, dy = float(ty) + 0.5f - g.fy;
        unknown[c] = std::sqrt(dx * dx + dy * dy) <= g.rho;
        unknowns += unknown[c];
      }
      for (int ch = 0; ch < 3; ++ch) {
        source[3 * c + std::size_t(ch)] = float(s[ch]) / 255.0f;
        // A target of 200 over a source of 180 gives 20/255, about 0.078. Unknown cells keep 0
        // until they are solved.
        if (!unknown[c]) d[ch].v[c] = float(t[ch]) / 255.0f - float(s[ch]) / 255.0f;
      }
    }
  if (unknowns == 0) return;
  // With no known cell at all the correction stays zero: the source is copied as it is.
  if (unknowns < cells)
    for (auto& l : d) {
      l.unknown = unknown;
      solve_membrane(l);
    }
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = std::size_t(j * n + i);
      if (!unknown[c]) continue;
      // Cells are marked unknown only inside the image, so this address is always within it.
      std::uint8_t* t =
          px + (std::size_t(cy - R - 2 + j) * width + std::size_t(cx - R - 2 + i)) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        // Source plus correction can leave the range: 250 with a correction of 20/255 gives 270,
        // clamped to 255. Clamping must come before the cast, which is undefined for values out of
        // range. Alpha is not written.
        const float v = std::round((source[3 * c + std::size_t(ch)] + d[ch].v[c]) * 255.0f);
        t[ch] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
}

}  // namespace

// Spots are applied in order to the same pixels, so a later spot can copy from an area healed by
// an earlier one, and reordering them can change the result.
void apply_heal_spots(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      std::span<const HealSpot> spots) {
  if (width < 4 || height < 4 || rgba.size() != std::size_t(width) * height * 4) return;
  for (const HealSpot& s : spots) {
    // A spot with a NaN or infinite value is skipped on its own; the remaining spots still run.
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.r) || !std::isfinite(s.sx) ||
        !std::isfinite(s.sy))
      continue;
    heal_one(rgba.data(), width, height, s);
  }
}

}  // namespace zv::healing
