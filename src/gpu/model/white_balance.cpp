/*
 * Converts between white balance settings and per-channel gains on linear colour, in both
 * directions. Forward, a kelvin is looked up in the table, divided by the gains of the as-shot
 * kelvin, tinted and scaled to a smallest gain of 1. Backward, a bisection finds the kelvin that
 * equalises red and blue, and the remaining green difference becomes the tint. The old sliders and
 * the neutral pick both reduce to a colour that should become neutral and go through that same
 * inverse. An unusable as-shot kelvin is replaced by 5000.
 */
#include "zelvio/gpu/model/white_balance.h"

#include <algorithm>
#include <cmath>

namespace zv::gpu {
namespace {

struct KelvinRow {
  double kelvin, r, g, b;
};

// Gains for linear sRGB, unity at 5000 K.
constexpr KelvinRow kKelvinTable[] = {
    {800, 1.0, 1.297, 2.931},  {1000, 1.0, 1.204, 2.32},   {1500, 1.0, 1.089, 1.667},
    {2000, 1.0, 1.038, 1.412}, {2500, 1.0, 1.03, 1.332},   {3000, 1.0, 1.022, 1.278},
    {3500, 1.0, 1.017, 1.196}, {4000, 1.0, 1.01, 1.13},    {4500, 1.0, 1.004, 1.057},
    {5000, 1.0, 1.0, 1.0},     {5500, 1.125, 1.014, 1.0},  {6000, 1.245, 1.012, 1.0},
    {6500, 1.401, 1.019, 1.0}, {7000, 1.55, 1.024, 1.0},   {8000, 1.824, 1.031, 1.0},
    {10000, 2.137, 1.05, 1.0}, {12000, 2.604, 1.188, 1.0}, {14000, 3.009, 1.305, 1.0},
};
constexpr std::size_t kRows = std::size(kKelvinTable);

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Magenta for a positive tint, green for a negative one; applied to red and blue alike.
double tint_factor(double t) {
  // At the tint limits the factor is 1.6 for +50 and 0.445 for -50, so the floor of 0.2 is not
  // reached within that range.
  return t >= 0 ? std::max(1 + t * 0.012, 0.2) : std::max(1 + t * 0.0111, 0.2);
}

double shot_or_default(std::optional<double> s) {
  return s && std::isfinite(*s) && *s >= 1000 && *s <= 50000 ? *s : 5000;
}

// Relative gains of (kelvin, tint) against the as-shot kelvin, smallest 1.
Rgb relative_gains(double kelvin, double tint, double shot) {
  const Rgb k = kelvin_to_channel_gains(kelvin);
  const Rgb s = kelvin_to_channel_gains(shot);
  const double f = tint_factor(tint);
  Rgb g{k.r / s.r * f, k.g / s.g, k.b / s.b * f};
  // Dividing by the smallest gain leaves the ratios unchanged and keeps the gains from falling
  // below 1.
  const double m = std::min({g.r, g.g, g.b});
  return {g.r / m, g.g / m, g.b / m};
}

std::optional<Rgb> gains_of(const WhiteBalance& wb) {
  if (std::fabs(wb.kelvin - wb.shot_kelvin) < 0.000001 && std::fabs(wb.tint) < 0.000001)
    return std::nullopt;  // neutral
  const Rgb g = relative_gains(wb.kelvin, wb.tint, wb.shot_kelvin);
  if (!finite_positive(g.r) || !finite_positive(g.g) || !finite_positive(g.b)) return std::nullopt;
  return g;
}

double srgb_to_linear(double c) {
  // This is the sRGB decoding curve, linear near black; c is expected in 0..1.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Adding 0.0 turns a rounded -0.0 into 0.0, which the page would otherwise show as "-0".
WhiteBalanceResult rounded(const KelvinTint& kt, double shot) {
  // Kelvin goes to the nearest multiple of 50, so 1030 becomes 1050, and tint to a whole number.
  return {std::round(kt.kelvin / 50) * 50 + 0.0, std::round(kt.tint) + 0.0, shot};
}

}  // namespace

Rgb kelvin_to_channel_gains(double kelvin) {
  // NaN has to be replaced before the clamp, which would pass it on into the row search.
  if (std::isnan(kelvin)) kelvin = 14000;
  kelvin = std::clamp(kelvin, 800.0, 14000.0);
  std::size_t hi = 1;
  while (hi + 1 < kRows && kKelvinTable[hi].kelvin < kelvin) ++hi;
  const KelvinRow& a = kKelvinTable[hi - 1];
  const KelvinRow& b = kKelvinTable[hi];
  const double t = (kelvin - a.kelvin) / (b.kelvin - a.kelvin);
  auto geo = [t](double lo, double up) {
    // Interpolating logarithms requires positive gains in the table. Halfway between 1.245 and
    // 1.401 this gives sqrt(1.245 * 1.401) = 1.3207.
    return std::exp(std::log(lo) + t * (std::log(up) - std::log(lo)));
  };
  return {geo(a.r, b.r), geo(a.g, b.g), geo(a.b, b.b)};
}

std::optional<WhiteBalance> parse_white_balance(const json& wb) {
  if (!wb.is_array() || wb.size() < 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    if (!wb[i].is_number()) return std::nullopt;
    v[i] = wb[i].get<double>();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return WhiteBalance{std::clamp(v[0], 800.0, 14000.0), std::clamp(v[1], -50.0, 50.0),
                      shot_or_default(v[2])};
}

PackedWhiteBalance pack_white_balance(const json& wb) {
  PackedWhiteBalance p;
  const auto parsed = parse_white_balance(wb);
  if (!parsed) return p;
  // The flag is set for any readable input; a neutral one keeps the default matrix.
  p.wb_enabled = 1.0f;
  if (const auto g = gains_of(*parsed))
    p.wb_matrix = Mat3x3::diagonal(float(g->r), float(g->g), float(g->b));
  return p;
}

std::optional<Rgb> white_balance_gains(const json& wb) {
  const auto parsed = parse_white_balance(wb);
  if (!parsed) return std::nullopt;
  return gains_of(*parsed);
}

std::optional<KelvinTint> gains_to_kelvin_tint(Rgb c, double shot_kelvin) {
  for (double v : {c.r, c.g, c.b})
    if (!std::isfinite(v) || v <= 0.000000001) return std::nullopt;
  const Rgb s = kelvin_to_channel_gains(shot_kelvin);
  // The red-to-blue balance of the colour once K is applied; it grows with K.
  auto ratio = [&](double k) {
    const Rgb g = kelvin_to_channel_gains(k);
    return (g.r / s.r * c.r) / (g.b / s.b * c.b);
  };
  double kelvin;
  // Bisection needs the balance point inside the range, so colours that lie at or beyond an end
  // take that end directly.
  if (ratio(800) >= 1) {
    kelvin = 800;
  } else if (ratio(14000) <= 1) {
    kelvin = 14000;
  } else {
    double lo = 800, hi = 14000;
    for (int i = 0; i < 50; ++i) {
      const double mid = (lo + hi) / 2;
      if (ratio(mid) < 1) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    kelvin = (lo + hi) / 2;
  }
  const Rgb g = kelvin_to_channel_gains(kelvin);
  const double red = c.r * g.r / s.r;
  const double blue = c.b * g.b / s.b;
  const double q = (c.g * g.g / s.g) / ((red + blue) / 2);  // green excess after temperature
  // The slopes mirror tint_factor, so the tint lifts or lowers red and blue to meet green: an
  // excess of 1.12 gives tint 10, and 0.889 gives -10.
  double tint = q >= 1 ? (q - 1) / 0.012 : (q - 1) / 0.0111;
  if (!std::isfinite(kelvin)) kelvin = 5000;
  if (!std::isfinite(tint)) tint = 0;
  return KelvinTint{std::clamp(kelvin, 800.0, 14000.0), std::clamp(tint, -50.0, 50.0)};
}

KelvinTint convert_legacy_wb(double temperature, double tint, double shot_kelvin) {
  const double s = shot_or_default(shot_kelvin);
  auto slider = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -100.0, 100.0); };
  // Temperature 50 becomes g = 2, which with no tint gives multipliers of 1.4, 1.1 and 0.6.
  const double g = slider(temperature) / 25;
  const double h = slider(tint) / 100 * 0.25;
  const double r_mul = std::max((1 + 0.2 * g) * (1 + h), 0.05);
  const double g_mul = std::max((1 + 0.05 * g) * (1 - h), 0.05);
  // The floor of 0.05 matters at temperature 100, where 1 - 0.2 * 4 leaves 0.2 before tint, and
  // keeps the reciprocals below finite.
  const double b_mul = std::max((1 - 0.2 * g) * (1 + h), 0.05);
  // The colour these multipliers make neutral.
  if (auto kt = gains_to_kelvin_tint({1 / r_mul, 1 / g_mul, 1 / b_mul}, s)) return *kt;
  return {s, 0};
}

ordered_json WhiteBalanceResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["kelvin"] = kelvin;
  j["tint"] = tint;
  j["shotKelvin"] = shot_kelvin;
  return j;
}

Result<WhiteBalanceResult> pick_neutral_wb(double r, double g, double b,
                                           const std::optional<json>& wb,
                                           std::optional<double> temperature,
                                           std::optional<double> tint,
                                           std::optional<double> shot_kelvin) {
  double kelvin, tint_now, shot;
  // A white balance that is present but unreadable takes the slider path too, just like an absent
  // one.
  if (auto current = wb ? parse_white_balance(*wb) : std::nullopt) {
    kelvin = current->kelvin;
    tint_now = current->tint;
    shot = current->shot_kelvin;
  } else {
    shot = shot_or_default(shot_kelvin);
    const auto kt = convert_legacy_wb(temperature.value_or(0), tint.value_or(0), shot);
    kelvin = kt.kelvin;
    tint_now = kt.tint;
  }
  auto linear = [](double v) { return srgb_to_linear(std::clamp(v / 255, 0.0, 1.0)); };
  const Rgb lin{linear(r), linear(g), linear(b)};
  // Writing the test as a negation also rejects NaN, for which the comparisons are false.
  if (!(lin.r > 0.000001 && lin.g > 0.000001 && lin.b > 0.000001)) return fail(kUnusableColor);
  if (!std::isfinite(kelvin)) kelvin = shot;
  if (!std::isfinite(tint_now)) tint_now = 0;
  const Rgb now =
      relative_gains(std::clamp(kelvin, 800.0, 14000.0), std::clamp(tint_now, -50.0, 50.0), shot);
  // The picked pixel as it was before the current white balance.
  const Rgb raw{lin.r / now.r, lin.g / now.g, lin.b / now.b};
  const auto kt = gains_to_kelvin_tint(raw, shot);
  if (!kt) return fail(kUnusableColor);
  return rounded(*kt, shot);
}

WhiteBalanceResult wb_from_legacy(double temperature, double tint,
                                  std::optional<double> shot_kelvin) {
  const double shot = shot_or_default(shot_kelvin);
  return rounded(convert_legacy_wb(temperature, tint, shot), shot);
}

}  // namespace zv::gpu
