/*
 * Builds the LUTs for exposure, contrast and brightness and the saturation factor from a
 * four-number JSON array. Parsing validates and clamps the numbers first; each of the first three
 * then selects two neighbouring 65-knot tables, which are blended and resampled to 64 entries.
 * Unreadable input yields a default block.
 */
#include "zelvio/gpu/model/tone_luts.h"

#include <algorithm>
#include <cmath>

namespace zv::gpu {
namespace {

using Curve65 = std::array<float, 65>;

Curve65 mix(const float (&lo)[65], const float (&hi)[65], float t) {
  Curve65 c;
  for (int i = 0; i < 65; ++i) c[i] = lo[i] + t * (hi[i] - lo[i]);
  return c;
}

// The 65 knots (0, 4, ..., 252, 255) down to 64 evenly spaced samples of 0..255.
std::array<float, 64> resample(const Curve65& c) {
  std::array<float, 64> out;
  for (int i = 0; i < 64; ++i) {
    const float x = float(i) / 63.0f * 255.0f;
    const int k = std::min(int(x / 4.0f), 63);
    const float a = float(4 * k);
    // The last segment runs from 252 to 255, so its width is 3 and not 4.
    const float b = k + 1 == 64 ? 255.0f : float(4 * (k + 1));
    const float s = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    out[i] = c[k] + s * (c[k + 1] - c[k]);
  }
  return out;
}

std::array<float, 64> exposure_curve(float v) {
  std::size_t j = 1;
  while (j < 16 && !(v <= kExposureToneTables[j].key)) ++j;
  const ToneTable& lo = kExposureToneTables[j - 1];
  const ToneTable& hi = kExposureToneTables[j];
  const float t = (v - lo.key) / (hi.key - lo.key);
  return resample(mix(lo.values, hi.values, t));
}

float saturation_factor(float x) {
  // Both branches give 1 at x = 0, so the factor does not jump when the sign changes.
  if (x > 0) return -0.000038f * x * x + 0.0113f * x + 1.0f;
  return std::max(1.0f + x / 100.0f, 0.0f);
}

}  // namespace

std::optional<ToneValues> parse_tone_values(const json& value) {
  if (!value.is_array() || value.size() < 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    v[i] = value[i].get<double>();
    // Non-finite numbers are rejected before clamping, because std::clamp would let NaN through.
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return ToneValues{float(std::clamp(v[0], -4.0, 4.0)), float(std::clamp(v[1], -50.0, 50.0)),
                    float(std::clamp(v[2], -50.0, 50.0)), float(std::clamp(v[3], -100.0, 100.0))};
}

bool tone_values_active(const json& value) {
  auto t = parse_tone_values(value);
  return t && (t->exposure != 0 || t->contrast != 0 || t->brightness != 0 || t->saturation != 0);
}

std::array<float, 64> sample_tone_table_family(const ToneTable (&family)[11], float x) {
  x = std::clamp(x, family[0].key, family[10].key);
  std::size_t j = 1;
  while (j < 10 && !(x <= family[j].key)) ++j;
  const float t = (x - family[j - 1].key) / (family[j].key - family[j - 1].key);
  return resample(mix(family[j - 1].values, family[j].values, t));
}

ToneParams build_tone_luts(const json& value) {
  ToneParams p;
  const auto t = parse_tone_values(value);
  if (!t) return p;
  const auto exposure = exposure_curve(t->exposure);
  const auto contrast = sample_tone_table_family(kContrastToneTables, t->contrast);
  const auto brightness = sample_tone_table_family(kBrightnessToneTables, t->brightness);
  std::copy(exposure.begin(), exposure.end(), p.luts);
  std::copy(contrast.begin(), contrast.end(), p.luts + 64);
  std::copy(brightness.begin(), brightness.end(), p.luts + 128);
  // The mode says that the values were readable; the flags below say which stages differ from
  // zero.
  p.mode = 1.0f;
  p.exposure_on = t->exposure != 0 ? 1.0f : 0.0f;
  p.contrast_on = t->contrast != 0 ? 1.0f : 0.0f;
  p.brightness_on = t->brightness != 0 ? 1.0f : 0.0f;
  p.saturation = saturation_factor(t->saturation);
  return p;
}

}  // namespace zv::gpu
