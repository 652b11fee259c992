/*
 * Applies a develop preset in place to interleaved 8-bit RGB. The steps run in a fixed order:
 * exposure, brightness with contrast, optional curve, saturation. Each step stores whole levels
 * again, so what one step clips to 0 or 255 the next cannot recover. Steps that depend on one
 * channel value go through 256-entry tables, while saturation needs all three channels of a pixel.
 */
#include "zelvio/imaging/develop_preset.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace zv::imaging {
namespace {

// Clamped to [0, 255], then truncated toward zero.
inline std::uint8_t level(float v) {
  if (!(v > 0.0f)) return 0;  // NaN included
  if (v >= 255.0f) return 255;
  return std::uint8_t(v);
}

// Truncation toward zero that saturates at the limits of 32-bit integers (0 for NaN), where a
// plain cast would be undefined.
inline std::int64_t trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  // The float constant rounds up to 2^31, so everything that passes this test fits in 32 bits.
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return std::int64_t(v);
}

std::array<std::uint8_t, 256> brightness_contrast_table(float brightness, float contrast) {
  const std::int64_t b = trunc_i32(brightness * 2.55f);
  const float c = (contrast + 100.0f) / 100.0f;
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    // The 64-bit sum cannot overflow even when b is saturated. Contrast pivots on 128: with
    // brightness 10 (b = 25) and contrast 20 (c = 1.2), level 100 gives -3 * 1.2 + 128 = 124.4,
    // stored as 124.
    const std::int64_t v = trunc_i32(float(b + i - 128) * c + 128.0f);
    t[std::size_t(i)] = std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return t;
}

// Needs at least one point, with x ascending in [0, 1]. Levels outside the points' range take the
// nearest end's y. With (0, 0), (0.5, 0.25), (1, 1), level 65 has o = 0.255, y = 0.127 and becomes
// 32.
std::array<std::uint8_t, 256> curve_table(const std::vector<std::pair<float, float>>& pts) {
  std::array<std::uint8_t, 256> t{};
  const std::size_t n = pts.size();
  for (int l = 0; l < 256; ++l) {
    const float o = float(l) / 255.0f;
    float y = pts[n - 1].second;
    if (o <= pts[0].first) {
      y = pts[0].second;
    } else if (o < pts[n - 1].first) {
      for (std::size_t m = 1; m < n; ++m) {
        const auto [x0, y0] = pts[m - 1];
        const auto [x1, y1] = pts[m];
        if (x0 <= o && o <= x1) {
          const float dx = x1 - x0;
          y = dx > 0.0f ? y0 + (y1 - y0) * (o - x0) / dx : y0;
          break;
        }
      }
    }
    t[std::size_t(l)] = level(y * 255.0f);
  }
  return t;
}

}  // namespace

void apply_raw_develop_preset(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                              const RawDevelopPreset& p) {
  const std::size_t n = std::size_t(width) * height * 3;
  if (n == 0) return;

  if (p.exposure != 0.0f) {
    // Exposure is in stops, each doubling the value: at 0.5, k is 1.414 and level 100 becomes 141.
    const float k = std::exp2(p.exposure);
    for (std::size_t i = 0; i < n; ++i) rgb[i] = level((float(rgb[i]) / 255.0f) * k * 255.0f);
  }

  const auto bc = brightness_contrast_table(p.brightness, p.contrast);
  if (p.curve && p.curve->size() >= 2) {
    const auto cv = curve_table(*p.curve);
    for (std::size_t i = 0; i < n; ++i) rgb[i] = cv[bc[rgb[i]]];
  } else {
    for (std::size_t i = 0; i < n; ++i) rgb[i] = bc[rgb[i]];
  }

  if (p.saturation != 0.0f) {
    const float s = (p.saturation + 100.0f) / 100.0f;
    for (std::size_t i = 0; i < n; i += 3) {
      const float r = float(rgb[i]) / 255.0f, g = float(rgb[i + 1]) / 255.0f,
                  b = float(rgb[i + 2]) / 255.0f;
      // The weights add up to 1, so greys keep their level up to rounding, and -100 turns each
      // pixel into its luma. At saturation 50 (s = 1.5), (200, 100, 100) has luma 121.26 and
      // becomes (239, 89, 89).
      const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      rgb[i] = level(((r - luma) * s + luma) * 255.0f);
      rgb[i + 1] = level(((g - luma) * s + luma) * 255.0f);
      rgb[i + 2] = level(((b - luma) * s + luma) * 255.0f);
    }
  }
}

}  // namespace zv::imaging
