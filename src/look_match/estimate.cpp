// The look fit: a first estimate from per-channel gains, Nelder–Mead from two starts, a partial
// correction when the fit runs into the white-balance limits, and rounding.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "look_match_detail.h"
#include "zelvio/gpu/model/white_balance.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::look_match {
namespace {

// The logarithms of 800 and 14000 K. The search works on ln kelvin, so a step is a ratio: 0.08 is
// about 8 % at any temperature.
constexpr double kLnMin = 6.684611727667927, kLnMax = 9.546812608597396;

// IEEE total order: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
bool total_less(double a, double b) {
  // Read as signed integers, negative doubles order backwards. Flipping all bits but the sign puts
  // −2 below −1 and turns −0 into −1, just under +0 at 0. NaN gets a fixed place too, which
  // sorting needs, since plain < gives no valid order with NaN.
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// Stays 1 % inside the limits of 800 to 14000 K and ±50 tint. match_look tests the exact opposite
// to detect a fit stuck at a limit, so the two sets of numbers must change together.
bool acceptable(const gpu::KelvinTint& k) {
  return k.kelvin > 808 && k.kelvin < 13860 && std::fabs(k.tint) < 49.5;
}

// Takes reference/target ratios and passes on their reciprocals. Callers check usable_gain first,
// because a zero gain would divide by zero.
std::optional<gpu::KelvinTint> inverse_gains(double r, double g, double b, double shot) {
  return gpu::gains_to_kelvin_tint({1 / r, 1 / g, 1 / b}, shot);
}

bool usable_gain(double v) { return std::isfinite(v) && v > 1e-9; }

}  // namespace

// Minimises f over four parameters with a simplex of five vertices and returns the best one found.
// A step of 0 gives that parameter no spread, which in effect holds it at its start.
NelderMeadResult nelder_mead(const std::function<double(const LookParams&)>& f,
                             const LookParams& start, const LookParams& steps, int max_iter) {
  struct Vertex {
    LookParams x;
    double v;
  };
  std::vector<Vertex> s;
  s.push_back({start, f(start)});
  for (std::size_t i = 0; i < 4; ++i) {
    LookParams x = start;
    x[i] += steps[i];
    s.push_back({x, f(x)});
  }
  auto sort = [&] {
    std::stable_sort(s.begin(), s.end(),
                     [](const Vertex& a, const Vertex& b) { return total_less(a.v, b.v); });
  };
  // Widths in ln kelvin, tint, exposure and contrast below which the simplex counts as small. At
  // 5000 K, 0.004 is about 20 K, finer than the 50 K step of round_settings.
  constexpr double kSpread[4] = {0.004, 0.25, 0.012, 0.25};
  for (int iter = 0; iter < max_iter; ++iter) {
    sort();
    const double fb = s[0].v, fw = s[4].v;
    // Nearly equal values stop the search by themselves; the looser 1e-4 test also needs a small
    // simplex. The + 1 keeps the tolerance above zero when the best value is 0.
    if (std::fabs(fw - fb) <= (std::fabs(fb) + 1) * 1e-10) break;
    bool small = std::fabs(fw - fb) <= (std::fabs(fb) + 1) * 1e-4;
    for (std::size_t k = 0; k < 4 && small; ++k) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (const Vertex& v : s)
        if (!std::isnan(v.x[k])) lo = std::min(lo, v.x[k]), hi = std::max(hi, v.x[k]);
      small = !(hi - lo > kSpread[k]);
    }
    if (small) break;
    // The centre of the four best vertices. It leaves out s[4], the worst, and so depends on the
    // sort above.
    LookParams c{};
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t k = 0; k < 4; ++k) c[k] += s[i].x[k] / 4;
    // Moves on the line through the centre and the worst vertex. With centre 10 and worst 14, t =
    // −1 reflects to 6, −2 expands to 2, −0.5 gives 8 and 0.5 gives 12.
    auto along = [&](double t) {
      LookParams x;
      for (std::size_t k = 0; k < 4; ++k) x[k] = c[k] + t * (s[4].x[k] - c[k]);
      return x;
    };
    const LookParams xr = along(-1);
    const double fr = f(xr);
    if (fr < fb) {
      const LookParams xe = along(-2);
      const double fe = f(xe);
      s[4] = fe < fr ? Vertex{xe, fe} : Vertex{xr, fr};
    } else if (fr < s[3].v) {
      s[4] = {xr, fr};
    } else {
      // Contracts on the reflected side if that beat the worst vertex, else on the worst vertex's
      // side. A NaN fr fails the comparisons here and below, and so ends in the shrink.
      const LookParams xc = along(fr < fw ? -0.5 : 0.5);
      const double fc = f(xc);
      if (fc < std::min(fr, fw)) {
        s[4] = {xc, fc};
      } else {
        // Pulls the other four vertices halfway to the best, which stays put, at the cost of four
        // evaluations.
        for (std::size_t i = 1; i < 5; ++i) {
          for (std::size_t k = 0; k < 4; ++k) s[i].x[k] = s[0].x[k] + 0.5 * (s[i].x[k] - s[0].x[k]);
          s[i].v = f(s[i].x);
        }
      }
    }
  }
  // The loop can run out of iterations just after replacing a vertex, so the best must be found
  // again.
  sort();
  return {s[0].x, s[0].v};
}

// Steps are 50 K, 1 tint, 0.05 exposure and 1 contrast: 5230 K becomes 5250 and an exposure of
// 0.37 becomes 0.35.
Settings round_settings(const Settings& s) {
  Settings r;
  r.kelvin = std::clamp(std::round(s.kelvin / 50) * 50, 800.0, 14000.0);
  r.tint = std::round(s.tint);
  r.exposure = std::round(s.exposure / 0.05) * 0.05;
  r.contrast = std::round(s.contrast);
  return r;
}

// Drops alpha and keeps the 0 to 255 scale; match_look divides by 255 itself.
LookImage rgba_to_look_image(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                             std::uint32_t height) {
  LookImage img{width, height, {}};
  const std::size_t pixels = rgba.size() / 4;
  img.rgb.reserve(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::size_t c = 0; c < 3; ++c) img.rgb.push_back(float(rgba[4 * i + c]));
  return img;
}

LookMatchOutcome match_look(const LookImage& reference, const LookImage& target, double shot_kelvin,
                            float brightness, float saturation, unsigned threads) {
  LookMatchOutcome out;
  out.registration = register_look(reference, target);
  const ColourSampleLists lists = collect_colour_samples(reference, target, out.registration);
  out.samples = lists.found;
  // Too few samples to fit: settings stay empty, but the registration and the count are already
  // filled in for the caller.
  if (lists.found < 500) return out;

  ColourSamples samples;
  double sums[3] = {0, 0, 0}, wsum = 0;
  for (std::size_t i = 0; i < lists.weight.size(); ++i) {
    std::array<float, 3> tl{}, rl{};
    for (std::size_t c = 0; c < 3; ++c) {
      tl[c] = local_masks::srgb_to_linear(std::clamp(lists.target[i][c] / 255.0f, 0.0f, 1.0f));
      rl[c] = local_masks::srgb_to_linear(std::clamp(lists.reference[i][c] / 255.0f, 0.0f, 1.0f));
      // Sums weighted log ratios, so the gains are geometric means: 0.2 against 0.4 throughout
      // gives 2. The 1e-4 floor keeps black pixels from producing an infinite logarithm.
      sums[c] += double(lists.weight[i]) *
                 std::log(std::max(double(rl[c]), 1e-4) / std::max(double(tl[c]), 1e-4));
    }
    wsum += lists.weight[i];
    const local_masks::Lab lab = local_masks::linear_rgb_to_lab(rl[0], rl[1], rl[2]);
    samples.target_linear.push_back(tl);
    samples.reference_lab.push_back({lab.l, lab.a, lab.b});
    samples.weight.push_back(lists.weight[i]);
  }
  const double gR = std::exp(sums[0] / wsum), gG = std::exp(sums[1] / wsum),
               gB = std::exp(sums[2] / wsum);
  const bool gains_valid = usable_gain(gR) && usable_gain(gG) && usable_gain(gB);

  const double K0 = std::isfinite(shot_kelvin) && shot_kelvin >= 1000 && shot_kelvin <= 50000
                        ? shot_kelvin
                        : 5000;
  double k_est = K0, tint_est = 0;
  if (gains_valid)
    if (const auto kt = inverse_gains(gR, gG, gB, K0)) k_est = kt->kelvin, tint_est = kt->tint;
  const auto m = wb_multipliers(std::isfinite(k_est) ? k_est : 5000,
                                std::isfinite(tint_est) ? tint_est : 0, K0);
  const double msum = double(float(m[0])) + double(float(m[1])) + double(float(m[2]));
  // Estimates the exposure left once white balance is accounted for. Gains of 2, 2, 2 with
  // multipliers summing to 3 give log2(6 / 3) = 1 and a start of 0.8.
  const double ev0 = std::log2(std::max((gR + gG + gB) / msum, 0.001));
  double start_exposure = std::clamp(0.8 * ev0, -3.0, 3.0);
  // With a total weight of 0 the gains are NaN, which passes through max and clamp; the search
  // then starts at 0.
  if (!std::isfinite(start_exposure)) start_exposure = 0;

  const ObjectiveContext ctx{K0, brightness, saturation,
                             threads ? threads : default_objective_threads()};
  const auto objective = [&](const LookParams& p) { return look_objective(p, samples, ctx); };
  // The second start uses no gains, so a poor estimate does not decide the fit alone.
  const LookParams starts[2] = {{std::log(k_est), tint_est, start_exposure, 0},
                                {std::log(K0), 0, 0, 0}};
  LookParams chosen{};
  double chosen_score = 0;
  bool have = false;
  for (const LookParams& start : starts) {
    const auto first = nelder_mead(objective, start, {0.08, 5, 0.3, 10}, 300);
    // Restarts from the first result with a fresh simplex, its steps a third of the first ones.
    const auto second = nelder_mead(
        objective, first.point,
        {0.02666666666666667, 1.6666666666666667, 0.09999999999999999, 3.3333333333333335}, 200);
    const double score = std::isnan(first.value)    ? second.value
                         : std::isnan(second.value) ? first.value
                                                    : std::min(first.value, second.value);
    if (!have || score < chosen_score) chosen = second.point, chosen_score = score, have = true;
  }
  // The simplex itself has no bounds, so the point is clamped here, before the limit test.
  Settings s{std::exp(std::clamp(chosen[0], kLnMin, kLnMax)), std::clamp(chosen[1], -50.0, 50.0),
             std::clamp(chosen[2], -3.0, 3.0), std::clamp(chosen[3], -50.0, 50.0)};
  out.portee = 1.0;

  if (s.kelvin <= 808 || s.kelvin >= 13860 || std::fabs(s.tint) >= 49.5) {
    // Unit gains are the p = 0 end of the bisection. Unless they are acceptable there is no valid
    // lower end, and the clamped fit stands.
    const auto neutral = gpu::gains_to_kelvin_tint({1, 1, 1}, K0);
    if (neutral && acceptable(*neutral)) {
      double p = 0;
      const auto full = gains_valid ? inverse_gains(gR, gG, gB, K0) : std::nullopt;
      if (full && acceptable(*full)) {
        p = 1;
      } else {
        double lo = 0, hi = 1;
        // Finds how much of the correction fits, as a power of the gains: at 0.5 a gain of 4
        // becomes 2. If the limit lies at 0.6, 0.5 raises lo, then 0.75 and 0.625 lower hi.
        for (int i = 0; i < 30; ++i) {
          const double mid = (lo + hi) * 0.5;
          const double pr = std::pow(gR, mid), pg = std::pow(gG, mid), pb = std::pow(gB, mid);
          bool good = usable_gain(pr) && usable_gain(pg) && usable_gain(pb);
          if (good) {
            const auto kt = inverse_gains(pr, pg, pb, K0);
            good = kt && acceptable(*kt);
          }
          (good ? lo : hi) = mid;
        }
        // lo is the last accepted share, whereas the final midpoint may have been rejected.
        p = lo;
      }
      const double pr = std::pow(gR, p), pg = std::pow(gG, p), pb = std::pow(gB, p);
      const auto kt = usable_gain(pr) && usable_gain(pg) && usable_gain(pb)
                          ? inverse_gains(pr, pg, pb, K0)
                          : std::nullopt;
      if (kt) {
        const double ln_kf = std::log(kt->kelvin), tf = kt->tint;
        // Overrides the first two parameters, so white balance stays at the partial correction
        // while exposure and contrast are fitted again around it.
        const auto held = [&](const LookParams& q) { return objective({ln_kf, tf, q[2], q[3]}); };
        const auto first =
            nelder_mead(held, {ln_kf, tf, s.exposure, s.contrast}, {0, 0, 0.3, 10}, 200);
        const auto second = nelder_mead(held, first.point, {0, 0, 0.1, 3}, 150);
        s = {std::exp(std::clamp(ln_kf, kLnMin, kLnMax)), std::clamp(tf, -50.0, 50.0),
             std::clamp(second.point[2], -3.0, 3.0), std::clamp(second.point[3], -50.0, 50.0)};
        out.portee = p;
      }
    }
  }
  out.settings = round_settings(s);
  return out;
}

}  // namespace zv::look_match
