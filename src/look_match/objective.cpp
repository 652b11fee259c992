// The colour objective: each target sample through a candidate white balance and tone, to Lab,
// against its reference colour, with a robust loss; summed in fixed chunks added in order, so
// the value does not depend on timing.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "look_match_detail.h"
#include "zelvio/gpu/model/tone_luts.h"
#include "zelvio/gpu/model/white_balance.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::look_match {
namespace {

// Scores one candidate look as a weighted mean colour error. look_objective clamps the four
// parameters, turns them once into channel multipliers and tone tables, then sends the samples
// through simulate_sample in parallel chunks. The chunks only read the multipliers and tables, so
// they share them without locks. The two constants are ln 800 and ln 14000, the kelvin range that
// wb_multipliers clamps to.
constexpr double kLnMin = 6.684611727667927, kLnMax = 9.546812608597396;

}  // namespace

float linear_to_srgb(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
}

float lut64(const float* t, float v) {
  const float p = std::min(std::max(v, 0.0f), 1.0f) * 63.0f;
  // The cap at 62 keeps t[i + 1] inside the 64 entries: v = 1 gives p = 63, i = 62 and a fraction
  // of 1, which lands on t[63].
  const int i = std::min(int(p), 62);
  return t[i] + (p - float(i)) * (t[i + 1] - t[i]);
}

std::array<double, 3> wb_multipliers(double kelvin, double tint, double shot) {
  kelvin = std::clamp(kelvin, 800.0, 14000.0);
  tint = std::clamp(tint, -50.0, 50.0);
  if (!std::isfinite(shot) || shot < 1000 || shot > 50000) shot = 5000;
  if (std::fabs(kelvin - shot) < 1e-6 && std::fabs(tint) < 1e-6) return {1, 1, 1};
  const gpu::Rgb g1 = gpu::kelvin_to_channel_gains(kelvin), g0 = gpu::kelvin_to_channel_gains(shot);
  const double f = std::max(tint >= 0 ? 1 + tint * 0.012 : 1 + tint * 0.0111, 0.2);
  // Tint scales red and blue together; dividing by the smallest value below then brings the lowest
  // multiplier to 1. With equal kelvin gains, tint 50 gives f = 1.6 and {1.6, 1, 1.6}, tint -50
  // gives f = 0.445 and about {1, 2.25, 1}.
  const double m3[3] = {g1.r / g0.r * f, g1.g / g0.g, g1.b / g0.b * f};
  double m = std::numeric_limits<double>::infinity();
  for (double v : m3)
    if (!std::isnan(v)) m = std::min(m, v);
  std::array<double, 3> out{m3[0] / m, m3[1] / m, m3[2] / m};
  for (double v : out)
    if (!std::isfinite(v) || !(v > 0)) return {1, 1, 1};
  return out;
}

std::array<float, 3> simulate_sample(std::array<float, 3> c, std::array<float, 3> mult,
                                     const gpu::ToneParams& tone) {
  for (int i = 0; i < 3; ++i) c[std::size_t(i)] *= mult[std::size_t(i)];
  if (tone.mode < 0.5f) return c;
  for (float& v : c) v = linear_to_srgb(std::clamp(v, 0.0f, 1.0f));
  const float* exposure = tone.luts;
  const float* contrast = tone.luts + 64;
  const float* brightness = tone.luts + 128;
  if (tone.exposure_on > 0.5f)
    for (float& v : c) v = lut64(exposure, v);
  if (tone.contrast_on > 0.5f) {
    constexpr float step = 0.015873017f;
    const float D = 0.4f * c[0] + 0.4f * c[1] + 0.2f * c[2];
    const float E = lut64(contrast, D);
    const float up = lut64(contrast, D + step), down = lut64(contrast, D - step);
    // Slope of the curve around D. The divisor uses clamped ends because lut64 clamps its
    // argument: at D = 0 the span is one step, not two.
    const float F = (up - down) / (std::min(D + step, 1.0f) - std::max(D - step, 0.0f));
    const float Y = D > 1e-4f ? E / D : F;
    // Spread of the channels around the new luma E. An identity curve has Y = F = 1, hence k = 1
    // and no change; Y = 1.2 and F = 1.5 give k = 1.2.
    const float k = (Y - 1) * 0.5f + 1 + (F - 1) * 0.2f;
    for (float& v : c) v = std::clamp(E + k * (v - D), 0.0f, 1.0f);
  }
  if (tone.brightness_on > 0.5f) {
    const std::array<float, 3> L{lut64(brightness, c[0]), lut64(brightness, c[1]),
                                 lut64(brightness, c[2])};
    const float M = std::max({c[0], c[1], c[2]});
    const float h = M > 1e-4f ? std::max({L[0], L[1], L[2]}) / M : 1.0f;
    for (std::size_t i = 0; i < 3; ++i)
      c[i] = std::clamp(0.72f * L[i] + 0.28f * c[i] * h, 0.0f, 1.0f);
  }
  for (float& v : c) v = local_masks::srgb_to_linear(v);
  const float S = tone.saturation;
  if (std::fabs(S - 1.0f) > 1e-6f) {
    const float H = 0.28f * c[0] + 0.648f * c[1] + 0.072f * c[2];
    float factor = S;
    if (S > 1) {
      const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
      const float u = mx > 1e-4f ? (mx - mn) / mx - 0.3f : -0.3f;
      // The boost fades for colours that are already vivid: full S up to a saturation of 0.3, none
      // from 0.85.
      const float t = std::clamp(u / 0.55f, 0.0f, 1.0f);
      const float s1 = 1 + (S - 1) * (1 - t * t * (3 - 2 * t));
      float K = std::numeric_limits<float>::infinity();
      for (float v : c) {
        const float d = v - H;
        if (d < -1e-6f) K = std::min(K, H / -d);
        if (d > 1e-6f) K = std::min(K, (1 - H) / d);
      }
      // K is the factor at which the first channel would reach 0 or 1; 60 % of that room may be
      // used. H = 0.5 with a channel at 0.75 gives K = 2 and a cap of 1.6.
      const float cap = (std::max(K, 1.0f) - 1) * 0.6f + 1;
      factor = std::min(s1, cap);
    }
    for (float& v : c) v = std::max(H + (v - H) * factor, 0.0f);
  }
  return c;
}

unsigned default_objective_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 8u);
}

double look_objective(const LookParams& p, const ColourSamples& s, const ObjectiveContext& ctx) {
  const double ln_k = std::clamp(p[0], kLnMin, kLnMax);
  const double tint = std::isnan(p[1]) ? 0.0 : std::clamp(p[1], -50.0, 50.0);
  const double exposure = std::clamp(p[2], -3.0, 3.0), contrast = std::clamp(p[3], -50.0, 50.0);
  double kelvin = std::exp(ln_k);
  if (!std::isfinite(kelvin)) kelvin = 5000;
  const auto m = wb_multipliers(kelvin, tint, ctx.shot_kelvin);
  const std::array<float, 3> mult{float(m[0]), float(m[1]), float(m[2])};
  const gpu::ToneParams tone = gpu::build_tone_luts(
      json::array({exposure, contrast, double(ctx.brightness), double(ctx.saturation)}));

  const std::size_t n = s.weight.size();
  const std::size_t T = std::max(ctx.threads, 1u);
  // Rounded up: 10 samples on 4 threads make chunks of 3, 3, 3 and 1. Another thread count groups
  // the sums differently and may change the last digits.
  const std::size_t chunk = std::max<std::size_t>((n + T - 1) / T, 1);
  const std::size_t chunks = n == 0 ? 0 : (n + chunk - 1) / chunk;
  std::vector<std::pair<double, double>> sums(chunks);
  tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t k) {
    double loss_sum = 0, weight_sum = 0;
    for (std::size_t i = k * chunk; i < std::min(n, (k + 1) * chunk); ++i) {
      const auto sim = simulate_sample(s.target_linear[i], mult, tone);
      const local_masks::Lab lab = local_masks::linear_rgb_to_lab(sim[0], sim[1], sim[2]);
      const auto& ref = s.reference_lab[i];
      const float dl = lab.l - ref[0], da = lab.a - ref[1], db = lab.b - ref[2];
      const float de = std::sqrt(dl * dl + da * da + db * db);
      // Quadratic up to 2, linear beyond; both branches give 1 with slope 1 at de = 2. An outlier
      // at 10 costs 9 instead of 25.
      const float loss = de <= 2.0f ? (de / 2) * (de / 2) : de - 1;
      loss_sum += double(s.weight[i] * loss);
      weight_sum += double(s.weight[i]);
    }
    sums[k] = {loss_sum, weight_sum};
  });
  double loss = 0, weight = 0;
  for (const auto& [l, w] : sums) loss += l, weight += w;
  // Outside the ranges the colours are those of the nearest bound, so this term alone leads a
  // search back: exposure 3.1 adds 1000 × 0.01 = 10.
  const double penalty = (p[0] - ln_k) * (p[0] - ln_k) + (p[1] - tint) * (p[1] - tint) +
                         (p[2] - exposure) * (p[2] - exposure) +
                         (p[3] - contrast) * (p[3] - contrast);
  return loss / std::max(weight, 1e-9) + 1000 * penalty;
}

}  // namespace zv::look_match
