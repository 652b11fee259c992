// The pixel geometry of a spot, shared by the repair and the source search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zv::healing {

// A position rounded half away from zero to a whole pixel. Held within ±2^40, which lies far
// beyond any image, so that stored extremes cannot overflow the arithmetic around it.
inline std::int64_t pixel_of(float v) {
  return std::int64_t(std::clamp(std::round(double(v)), -1099511627776.0, 1099511627776.0));
}

struct SpotGeometry {
  float rho;       // radius in pixels, at least 2, at most the shorter side
  std::int64_t R;  // ceil(rho)
  float fx, fy;    // exact centre
};

inline SpotGeometry spot_geometry(std::uint32_t width, std::uint32_t height, float x, float y,
                                  float r) {
  const float m = float(std::min(width, height));
  const float rho = std::min(std::max(r * m, 2.0f), m);
  return {rho, std::int64_t(std::ceil(rho)), x * float(width), y * float(height)};
}

}  // namespace zv::healing
