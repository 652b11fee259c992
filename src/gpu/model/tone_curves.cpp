/*
 * Turns a JSON list of up to five point curves into five 256-entry tables and a mode. Reading
 * filters, clamps, sorts and thins the points, so that evaluation can rely on at least two points
 * with rising x. The number of points then picks the formula: a line for two, a parabola for
 * three, a natural cubic spline for four or more. Spline moments are computed once per curve and
 * reused for its 256 entries.
 */
#include "zelvio/gpu/model/tone_curves.h"

#include <algorithm>
#include <cmath>

namespace zv::gpu {
namespace {

const ToneCurve kIdentity = {{0, 0}, {255, 255}};

std::optional<ToneCurvePoint> read_point(const json& p) {
  if (!p.is_object()) return std::nullopt;
  auto x = p.find("x");
  auto y = p.find("y");
  if (x == p.end() || y == p.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  const float fx = x->get<float>();
  const float fy = y->get<float>();
  if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
  return ToneCurvePoint{std::clamp(fx, 0.0f, 255.0f), std::clamp(fy, 0.0f, 255.0f)};
}

ToneCurve read_curve(const json& c) {
  if (!c.is_array()) return kIdentity;
  ToneCurve pts;
  for (const auto& e : c)
    if (auto p = read_point(e)) pts.push_back(*p);
  if (pts.size() < 2) return kIdentity;
  // A stable sort keeps points of equal x in input order, so the thinning below keeps the one
  // listed first.
  std::stable_sort(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.x < b.x; });
  ToneCurve kept;
  for (const auto& p : pts)
    if (kept.empty() || std::fabs(p.x - kept.back().x) >= 0.0001f) kept.push_back(p);
  // Capping after the sort drops the points with the highest x.
  if (kept.size() > 16) kept.resize(16);
  return kept.size() < 2 ? kIdentity : kept;
}

bool near(const ToneCurvePoint& p, float v) {
  return std::fabs(p.x - v) <= 0.1f && std::fabs(p.y - v) <= 0.1f;
}

// Extra points on the diagonal make a curve count as non-identity, since exactly two points are
// required.
bool is_identity(const ToneCurve& c) { return c.size() == 2 && near(c[0], 0) && near(c[1], 255); }

// Second derivatives of the natural cubic spline through the points (0 at both ends).
std::vector<double> spline_moments(const ToneCurve& c) {
  const std::size_t n = c.size();
  std::vector<double> m(n, 0.0);
  if (n < 3) return m;  // a straight segment bends nowhere
  std::vector<double> diag(n, 0.0), rhs(n, 0.0), upper(n, 0.0);
  auto h = [&](std::size_t i) { return double(c[i + 1].x) - double(c[i].x); };
  auto slope = [&](std::size_t i) { return (double(c[i + 1].y) - double(c[i].y)) / h(i); };
  // Each inner point gives one row of a symmetric tridiagonal system, so the lower diagonal is h(i
  // - 1) and needs no array. For points (0,0), (60,10), (190,250), row 1 has diagonal 2 * (60 +
  // 130) = 380 and upper entry 130.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    diag[i] = 2 * (h(i - 1) + h(i));
    upper[i] = h(i);
    rhs[i] = 6 * (slope(i) - slope(i - 1));
  }
  for (std::size_t i = 2; i + 1 < n; ++i) {  // forward elimination
    const double w = h(i - 1) / diag[i - 1];
    diag[i] -= w * upper[i - 1];
    rhs[i] -= w * rhs[i - 1];
  }
  for (std::size_t i = n - 2; i >= 1; --i) {  // back substitution
    m[i] = (rhs[i] - upper[i] * m[i + 1]) / diag[i];
    if (i == 1) break;
  }
  return m;
}

double spline_at(const ToneCurve& c, const std::vector<double>& m, double t) {
  // A t that equals an inner point uses the segment to its left; both neighbours give the same
  // value there.
  std::size_t i = 1;
  while (i + 1 < c.size() && t > c[i].x) ++i;
  const double x0 = c[i - 1].x, x1 = c[i].x, y0 = c[i - 1].y, y1 = c[i].y;
  const double h = x1 - x0;
  return m[i - 1] * std::pow(x1 - t, 3) / (6 * h) + m[i] * std::pow(t - x0, 3) / (6 * h) +
         (y0 / h - m[i - 1] * h / 6) * (x1 - t) + (y1 / h - m[i] * h / 6) * (t - x0);
}

double quadratic_at(const ToneCurve& c, double t) {
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    double term = c[i].y;
    for (std::size_t j = 0; j < 3; ++j)
      if (j != i) term *= (t - c[j].x) / (double(c[i].x) - double(c[j].x));
    sum += term;
  }
  return sum;
}

double evaluate(const ToneCurve& c, const std::vector<double>& moments, double t) {
  // The end checks come first, so the formulas below see t strictly between the first and last
  // point. The curve must not be empty.
  if (t <= c.front().x) return c.front().y;
  if (t >= c.back().x) return c.back().y;
  if (c.size() == 2) {
    const double x0 = c[0].x, x1 = c[1].x;
    return c[0].y + (t - x0) / (x1 - x0) * (double(c[1].y) - double(c[0].y));
  }
  if (c.size() == 3) return quadratic_at(c, t);
  return spline_at(c, moments, t);
}

}  // namespace

std::optional<std::array<ToneCurve, 5>> parse_tone_curves(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::array<ToneCurve, 5> curves;
  // Missing curves become the identity and entries past the fifth are ignored, so an empty array
  // is valid and gives five identities.
  for (std::size_t k = 0; k < 5; ++k)
    curves[k] = k < value.size() ? read_curve(value[k]) : kIdentity;
  return curves;
}

bool tone_curves_active(const json& value) {
  const auto curves = parse_tone_curves(value);
  if (!curves) return false;
  return !std::all_of(curves->begin(), curves->end(), is_identity);
}

double evaluate_tone_curve(const ToneCurve& curve, double t) {
  const auto moments = curve.size() >= 4 ? spline_moments(curve) : std::vector<double>{};
  return evaluate(curve, moments, t);
}

void build_tone_curve_luts(AllAdjustments& block, const json& value) {
  // The mode is cleared before parsing, so a value that is not an array leaves it at 0 with the
  // tables as they were.
  block.global.curves_mode = 0.0f;
  const auto curves = parse_tone_curves(value);
  if (!curves) return;
  for (std::size_t k = 0; k < 5; ++k) {
    const ToneCurve& c = (*curves)[k];
    const auto moments = c.size() >= 4 ? spline_moments(c) : std::vector<double>{};
    for (int t = 0; t < 256; ++t) {
      // A spline or parabola can overshoot its points, so the value is limited before it is scaled
      // to 0..1.
      const double v = std::clamp(evaluate(c, moments, double(t)), 0.0, 255.0);
      block.curves.values[256 * k + std::size_t(t)] = float(v / 255.0);
    }
  }
  block.global.curves_mode = tone_curves_active(value) ? 1.0f : 2.0f;
}

}  // namespace zv::gpu
