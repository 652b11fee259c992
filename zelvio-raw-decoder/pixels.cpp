#include "pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zv::raw_decoder {

float level_span(float white, float black) { return std::max(white - black, 1.0f); }

std::uint8_t encode_srgb8_exact(float v) {
  if (std::isnan(v)) return 0;
  const float x = std::clamp(v, 0.0f, 1.0f);
  const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
  const float byte = std::clamp(255.0f * e, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(byte);
}

Srgb8Encoder::Srgb8Encoder() {
  auto at = [](std::uint32_t bits) { return encode_srgb8_exact(std::bit_cast<float>(bits)); };
  const int top = at(kOneBits);
  // The encoding is monotonic in the float's bit pattern on [0, 1]: bisect for each byte.
  for (int k = 1; k <= top; ++k) {
    std::uint32_t lo = 0, hi = kOneBits;  // at(hi) >= k
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (at(mid) >= k)
        hi = mid;
      else
        lo = mid + 1;
    }
    thresholds_[k] = lo;
  }
  // Bytes step at least every 3e-4 in value while a bucket spans at most 2^-8 of an octave,
  // so no bucket holds two thresholds (the unit test checks it).
  int k = 1;
  for (std::uint32_t i = 0; i < buckets_.size(); ++i) {
    const std::uint32_t start = i << kShift, end = start + (1u << kShift);
    while (k <= top && thresholds_[k] <= start) ++k;
    Bucket& b = buckets_[i];
    b.low = static_cast<std::uint8_t>(k - 1);
    b.next = (k <= top && thresholds_[k] < end) ? thresholds_[k]
                                                : std::numeric_limits<std::uint32_t>::max();
  }
}

const Srgb8Encoder& srgb8_encoder() {
  static const Srgb8Encoder encoder;
  return encoder;
}

}  // namespace zv::raw_decoder
