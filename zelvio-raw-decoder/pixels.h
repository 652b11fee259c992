// The program's own steps after the library's develop: highlight compression and the 8-bit
// sRGB encoding of linear values (1.0 = the camera's white level).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace zv::raw_decoder {

// Divisor that maps the span from black to white onto 0..1; never below 1 so that a white level
// at or below the black level cannot blow values up or divide by zero.
float level_span(float white, float black);

// Clamps negatives and NaN to 0, then desaturates a pixel brighter than white towards its
// smallest channel (fully at 4x white) while keeping its largest channel.
[[gnu::always_inline]] inline void compress_highlights(float rgb[3]) {
  for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] > 0.0f ? rgb[c] : 0.0f;  // NaN fails the test too
  const float m = std::max({rgb[0], rgb[1], rgb[2]});
  if (m <= 1.0f) return;
  const float t = std::clamp(1.0f - (m - 1.0f) / 3.0f, 0.0f, 1.0f);
  const float n = std::min({rgb[0], rgb[1], rgb[2]});
  for (int c = 0; c < 3; ++c) rgb[c] = n + (rgb[c] - n) * t;
  const float m2 = std::max({rgb[0], rgb[1], rgb[2]});
  if (m2 > 0.000001f) {
    const float k = m / m2;
    for (int c = 0; c < 3; ++c) rgb[c] *= k;
  } else {
    rgb[0] = rgb[1] = rgb[2] = m;
  }
}

// The encoding by its definition: clamp to 0..1, sRGB transfer in single precision, times 255
// truncated. 1.0 and above give 254, never 255.
std::uint8_t encode_srgb8_exact(float v);

// The same function through a table of the byte thresholds: one lookup and one compare per
// value instead of a powf. Equal to encode_srgb8_exact for every float.
class Srgb8Encoder {
 public:
  Srgb8Encoder();
  std::uint8_t operator()(float v) const {
    // Branch-free: NaN and negatives go to 0 (the comparison fails), everything from 1 up lands
    // in the last bucket, whose byte is that of 1.0.
    float x = v > 0.0f ? v : 0.0f;
    x = x < 1.0f ? x : 1.0f;
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const Bucket& b = buckets_[bits >> kShift];
    return static_cast<std::uint8_t>(b.low + (bits >= b.next ? 1 : 0));
  }

  // Smallest float bit pattern in [0, 1] whose byte is k (k = 1..254); for tests.
  std::uint32_t threshold(int k) const { return thresholds_[k]; }

 private:
  static constexpr int kShift = 16;
  static constexpr std::uint32_t kOneBits = 0x3F800000u;
  struct Bucket {
    std::uint32_t next;  // first threshold inside the bucket, or UINT32_MAX
    std::uint8_t low;    // byte at the bucket's first float
  };
  std::array<std::uint32_t, 256> thresholds_{};
  std::array<Bucket, (kOneBits >> kShift) + 1> buckets_{};
};

const Srgb8Encoder& srgb8_encoder();

}  // namespace zv::raw_decoder
