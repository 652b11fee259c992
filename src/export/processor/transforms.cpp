// The geometry of an export: crop (with straightening and padding), flips, quarter turns.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "console.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/imaging/image_ops.h"

namespace zv::export_processor {

namespace {

// Truncation toward zero with saturation; negative and NaN give 0.
std::uint32_t to_u32(float v) {
  // Written as a negated comparison so that NaN, which compares false with everything, takes this
  // exit too.
  if (!(v > 0)) return 0;
  // As a float the literal rounds up to 2^32, so whatever passes below it fits the type; 12.9
  // gives 12.
  return v >= 4294967295.0f ? 4294967295u : std::uint32_t(v);
}

// Rounds down, so -0.5 becomes -1 where to_u32 would give 0; a padded crop may start left of or
// above the picture. The limits are halved so that adding a width or height to the result cannot
// overflow.
std::int64_t floor_i64(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f <= -9.2e18f) return INT64_MIN / 2;
  if (f >= 9.2e18f) return INT64_MAX / 2;
  return std::int64_t(f);
}

imaging::RgbaImage cut(const imaging::RgbaImage& p, std::uint32_t x0, std::uint32_t y0,
                       std::uint32_t w, std::uint32_t h) {
  return imaging::crop_with_fill(p, x0, y0, w, h, 0);
}

// Reverses each row as 32-bit words, which keeps the four bytes of a pixel together in their
// order. It relies on the buffer being exactly width * height * 4 bytes.
void flip_h(imaging::RgbaImage& p) {
  for (std::uint32_t y = 0; y < p.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(&p.rgba[std::size_t(y) * p.width * 4]);
    std::reverse(row, row + p.width);
  }
}

void flip_v(imaging::RgbaImage& p) {
  const std::size_t stride = std::size_t(p.width) * 4;
  // Swaps rows from both ends towards the middle; with an odd height the middle row stays where it
  // is.
  for (std::uint32_t y = 0; y < p.height / 2; ++y)
    std::swap_ranges(p.rgba.begin() + std::ptrdiff_t(y * stride),
                     p.rgba.begin() + std::ptrdiff_t((y + 1) * stride),
                     p.rgba.begin() + std::ptrdiff_t((p.height - 1 - y) * stride));
}

// r = 90: a quarter turn clockwise; 180; 270: a quarter turn counter-clockwise.
imaging::RgbaImage turn(const imaging::RgbaImage& p, int r) {
  const std::uint32_t w = p.width, h = p.height;
  // Only a half turn keeps the sides; the other two exchange width and height.
  const bool swap = r != 180;
  imaging::RgbaImage out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(p.rgba.size())};
  const auto* src = reinterpret_cast<const std::uint32_t*>(p.rgba.data());
  auto* dst = reinterpret_cast<std::uint32_t*>(out.rgba.data());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t v = src[std::size_t(y) * w + x];
      // In a 3x2 picture the pixel at (0, 0) goes to index 1 for 90 (top right of the 2x3 result),
      // to 4 for 270 (bottom left) and to 5 for 180 (last of the 3x2 result).
      if (r == 90)
        dst[std::size_t(x) * h + (h - 1 - y)] = v;
      else if (r == 270)
        dst[std::size_t(w - 1 - x) * h + y] = v;
      else
        dst[std::size_t(h - 1 - y) * w + (w - 1 - x)] = v;
    }
  return out;
}

}  // namespace

// The order is fixed: crop, flips, then quarter turns. The crop box is therefore in coordinates of
// the unflipped, unturned picture, after any straightening.
Result<imaging::RgbaImage> apply_export_transforms(imaging::RgbaImage p,
                                                   const export_records::ExportTransforms& t) {
  // The product of two 32-bit sides and 4 can exceed 64 bits, hence the wider type. After this
  // check the resize can only trim surplus bytes, never invent pixels.
  if ((unsigned __int128)p.rgba.size() < (unsigned __int128)p.width * p.height * 4)
    return fail("Failed to create image buffer for transforms");
  p.rgba.resize(std::size_t(p.width) * p.height * 4);
  if (const auto& c = t.crop) {
    const float angle = float(c->rotation_angle);
    const bool straighten = std::fabs(c->rotation_angle) > 0.1;
    if (c->pad_outside) {
      if (straighten) {
        // The rotated canvas is larger than the picture, so its size is checked before the
        // rotation allocates it.
        const auto [cw, ch] = imaging::fine_rotation_canvas(p.width, p.height, angle);
        ZV_TRY_VOID(imaging::check_export_size(cw, ch));
        p = imaging::rotate_rgba_fine(p, angle);
      }
      // A padded crop is at least one pixel each way, even when the recipe gives zero, a negative
      // number or NaN.
      const std::uint32_t w = std::max(1u, to_u32(c->width)), h = std::max(1u, to_u32(c->height));
      ZV_TRY_VOID(imaging::check_export_size(w, h));
      p = imaging::crop_with_fill(p, floor_i64(c->x), floor_i64(c->y), w, h, 0);
      say(fmt::format("[ExportProcessor] Crop comblé appliqué: {}x{} @ ({}, {})", w, h, c->x,
                      c->y));
    } else {
      // Clamps the box to the picture. The corner comes first, so the subtractions cannot go below
      // zero: on a width of 100, x = 80 and width = 50 leave 20, and x = 150 leaves 0.
      const auto rect = [&](const imaging::RgbaImage& on) {
        const std::uint32_t x0 = std::min(to_u32(c->x), on.width),
                            y0 = std::min(to_u32(c->y), on.height);
        return std::array<std::uint32_t, 4>{x0, y0, std::min(to_u32(c->width), on.width - x0),
                                            std::min(to_u32(c->height), on.height - y0)};
      };
      if (straighten) {
        const auto [cw, ch] = imaging::fine_rotation_canvas(p.width, p.height, angle);
        ZV_TRY_VOID(imaging::check_export_size(cw, ch));
        auto turned = imaging::rotate_rgba_fine(p, angle);
        say(fmt::format("[ExportProcessor] Rotation fine appliquée: {}° ({}x{} -> {}x{})", angle,
                        p.width, p.height, turned.width, turned.height));
        const auto r = rect(turned);
        // An empty box leaves p untouched, so the straightened copy is dropped with it.
        if (r[2] > 0 && r[3] > 0) {
          p = cut(turned, r[0], r[1], r[2], r[3]);
          say(fmt::format("[ExportProcessor] Crop (après rotation fine) appliqué: {}x{}", r[2],
                          r[3]));
        }
      } else {
        const auto r = rect(p);
        if (r[2] > 0 && r[3] > 0) {
          p = cut(p, r[0], r[1], r[2], r[3]);
          say(fmt::format("[ExportProcessor] Crop appliqué: {}x{}", r[2], r[3]));
        }
      }
    }
  }
  if (t.flip_h) {
    flip_h(p);
    say("[ExportProcessor] Flip horizontal appliqué");
  }
  if (t.flip_v) {
    flip_v(p);
    say("[ExportProcessor] Flip vertical appliqué");
  }
  const double total = double(t.orientation_quarter_turns) * 90 + t.rotation;
  if (std::fabs(total) > 0.1) {
    // Free angles snap to the nearest quarter: one turn plus 50 degrees is 140, which becomes 180.
    // A total of 30 passes the test above but rounds to 0 and turns nothing.
    const double qd = std::round(total / 90) * 90;
    const std::int32_t q = std::isnan(qd)        ? 0
                           : qd <= -2147483648.0 ? INT32_MIN
                           : qd >= 2147483647.0  ? INT32_MAX
                                                 : std::int32_t(qd);
    // The remainder keeps its sign in C++, so 360 is added: -90 becomes 270. The saturated limits
    // are no multiples of 90 and match none of the turns below.
    const int r = int(((std::int64_t(q) % 360) + 360) % 360);
    if (r == 90 || r == 180 || r == 270) {
      p = turn(p, r);
      say(fmt::format("[ExportProcessor] Rotation 90° appliquée: {}°", q));
    }
  }
  return p;
}

}  // namespace zv::export_processor
