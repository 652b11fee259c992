/*
 * Converts colours to CIE L*a*b*, then compares or averages them there. Bytes are looked up in a
 * table of linear values built on first use, which spares the per-pixel path a pow per channel.
 * The disc average is taken in Lab, the space in which mask_colour_distance measures.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "zelvio/local_masks/local_masks.h"

namespace zv::local_masks {
namespace {

// The straight branch near black replaces the cube root's steep start. Its offset is 16/116, so t
// = 0 gives L = 116 × 0.13793103 − 16 ≈ 0.
float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

// The 256 byte values linearised, by the same formula as srgb_to_linear.
const std::array<float, 256>& byte_to_linear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[std::size_t(i)] = srgb_to_linear(float(i) / 255.0f);
    return t;
  }();
  return table;
}

}  // namespace

float srgb_to_linear(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

Lab linear_rgb_to_lab(float r, float g, float b) {
  r = std::clamp(r, 0.0f, 1.0f);
  g = std::clamp(g, 0.0f, 1.0f);
  b = std::clamp(b, 0.0f, 1.0f);
  // Dividing by the white point makes x, y and z about equal for greys, so a and b come out near
  // 0; r = g = b = 1 gives L = 100.
  const float x = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
  const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
  const float fy = lab_f(y);
  return {116.0f * fy - 16.0f, 500.0f * (lab_f(x) - fy), 200.0f * (fy - lab_f(z))};
}

Lab srgb8_to_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const auto& lin = byte_to_linear();
  return linear_rgb_to_lab(lin[r], lin[g], lin[b]);
}

float mask_colour_distance(const Lab& p, const Lab& q) {
  const float dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  // A difference of 10 in L alone counts as 5, the same difference in a or b as 10.
  return std::sqrt(0.25f * dl * dl + da * da + db * db);
}

Lab mean_lab_in_disc(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     std::int64_t cx, std::int64_t cy, std::int64_t rho) {
  const std::int64_t c0 = std::max<std::int64_t>(cx - rho, 0);
  // The bounds are half-open, hence the + 1: cx = 0 with rho = 2 visits columns 0 to 2. A centre
  // far outside leaves the range empty.
  const std::int64_t c1 = std::min<std::int64_t>(cx + rho + 1, width);
  const std::int64_t r0 = std::max<std::int64_t>(cy - rho, 0);
  const std::int64_t r1 = std::min<std::int64_t>(cy + rho + 1, height);
  // Distances in doubles: exact for any real image, and no overflow for stored extremes.
  const double rr = double(rho) * double(rho);
  double l = 0, a = 0, b = 0;
  std::size_t n = 0;
  if (rgba.size() >= std::size_t(width) * height * 4)
    for (std::int64_t q = r0; q < r1; ++q)
      for (std::int64_t c = c0; c < c1; ++c) {
        const double dx = double(c - cx), dy = double(q - cy);
        if (dx * dx + dy * dy > rr) continue;
        const std::uint8_t* p = &rgba[(std::size_t(q) * width + std::size_t(c)) * 4];
        const Lab v = srgb8_to_lab(p[0], p[1], p[2]);
        l += v.l, a += v.a, b += v.b;
        ++n;
      }
  if (n == 0) return {50.0f, 0.0f, 0.0f};
  return {float(l / double(n)), float(a / double(n)), float(b / double(n))};
}

}  // namespace zv::local_masks
