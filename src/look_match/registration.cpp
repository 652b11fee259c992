// Registration of a target photo on a reference photo: both reduced to 240 × 160 grey frames, a
// coarse search over scales and shifts, ECC refinement of the best few poses, and the measures
// that say whether the transform is plausible and may pair the colours.
#include <algorithm>
#include <cmath>
#include <limits>

#include "look_match_detail.h"
#include "zelvio/gpu/model/haze.h"

namespace zv::look_match {
namespace {

// Finds the affine warp that carries reference pixels onto the target and grades it. register_look
// normalises both photos into frames, takes gradients of the target frame, and gathers starting
// poses from three fixed scales and coarse_search. Each pose goes through refine_ecc, and the
// survivors are compared with frame_correlation over the whole overlap. The winner's warp,
// correlation and evaluated flag must be stored before measure runs, since its decisions read
// them. Warps are in frame pixels, not photo pixels, and photos of different proportions are
// stretched to the same frame.
constexpr std::size_t kFrame = std::size_t(kFrameW) * kFrameH;

float at(const Plane& p, int x, int y) { return p[std::size_t(y) * kFrameW + std::size_t(x)]; }

// Needs x within 0..239 and y within 0..159; callers test this first. Only the upper neighbour is
// capped, so x = 239 reads the last column twice with fx = 0.
double bilinear(const Plane& p, float x, float y) {
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const int x1 = std::min(x0 + 1, kFrameW - 1), y1 = std::min(y0 + 1, kFrameH - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  return (1 - fy) * ((1 - fx) * at(p, x0, y0) + fx * at(p, x1, y0)) +
         fy * ((1 - fx) * at(p, x0, y1) + fx * at(p, x1, y1));
}

// Pearson correlation from running sums, n above 0. The floor bounds both spread terms from below,
// so a flat area gives a value near 0 instead of a division by zero.
float ncc(double n, double sr, double st, double srr, double stt, double srt, double floor) {
  return float((srt - sr * st / n) /
               std::sqrt(std::max(srr - sr * sr / n, floor) * std::max(stt - st * st / n, floor)));
}

// The translations of a pure scale about the frame centre, in 32-bit arithmetic.
AffineWarp about_centre(float s, float dx = 0, float dy = 0) {
  // The offset (1 - s) × 120 keeps the centre in place before dx is added: s = 0.8 and dx = 5 give
  // tx = 29, and 0.8 × 120 + 29 = 125.
  return {s, 0, dx + (1.0f - s) * float(kFrameW) * 0.5f,
          0, s, dy + (1.0f - s) * float(kFrameH) * 0.5f};
}

}  // namespace

Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma) {
  // Negated so that a NaN sigma also returns the copy.
  if (!(sigma >= 0.3f)) return plane;
  const int r = int(std::ceil(3.0f * sigma));
  std::vector<float> k = gpu::gaussian_weights(sigma, -r, r);
  float sum = 0;
  for (float v : k) sum += v;
  // Weights that sum to 1 leave a flat plane at its level; sigma 2 gives r = 6 and 13 weights.
  for (float& v : k) v /= sum;
  const std::int64_t W = width, H = height;
  Plane mid(plane.size()), out(plane.size());
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 0; x < W; ++x) {
      float acc = 0;
      for (int j = -r; j <= r; ++j)
        acc += k[std::size_t(j + r)] *
               plane[std::size_t(y * W + std::clamp<std::int64_t>(x + j, 0, W - 1))];
      mid[std::size_t(y * W + x)] = acc;
    }
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 0; x < W; ++x) {
      float acc = 0;
      for (int j = -r; j <= r; ++j)
        acc += k[std::size_t(j + r)] *
               mid[std::size_t(std::clamp<std::int64_t>(y + j, 0, H - 1) * W + x)];
      out[std::size_t(y * W + x)] = acc;
    }
  return out;
}

LookImage blur_image(const LookImage& img, float sigma) {
  if (!(sigma >= 0.3f)) return img;
  const std::size_t n = std::size_t(img.width) * img.height;
  LookImage out{img.width, img.height, std::vector<float>(n * 3)};
  Plane ch(n);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) ch[i] = img.rgb[3 * i + c];
    const Plane b = gaussian_blur(ch, img.width, img.height, sigma);
    for (std::size_t i = 0; i < n; ++i) out.rgb[3 * i + c] = b[i];
  }
  return out;
}

Plane make_registration_frame(const LookImage& img) {
  const std::uint64_t w = img.width, h = img.height;
  Plane frame(kFrame);
  for (std::uint64_t y = 0; y < std::uint64_t(kFrameH); ++y) {
    const std::uint64_t r0 = h * y / kFrameH;
    // A cell covers at least one source row, even when the photo is smaller than the frame: with h
    // = 100, cells 0 and 1 both read row 0. With h = 1000, cell 0 averages rows 0 to 5.
    const std::uint64_t r1 = std::min(std::max(r0 + 1, h * (y + 1) / kFrameH), h);
    for (std::uint64_t x = 0; x < std::uint64_t(kFrameW); ++x) {
      const std::uint64_t c0 = w * x / kFrameW;
      const std::uint64_t c1 = std::min(std::max(c0 + 1, w * (x + 1) / kFrameW), w);
      double sum = 0;
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t c = c0; c < c1; ++c) {
          const float* p = &img.rgb[3 * (r * w + c)];
          sum += double(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]);
        }
      frame[y * kFrameW + x] = float(sum / double((r1 - r0) * (c1 - c0)));
    }
  }
  frame = gaussian_blur(frame, kFrameW, kFrameH, 2.0f);
  double mean = 0;
  for (float v : frame) mean += v;
  mean /= double(kFrame);
  double var = 0;
  for (float v : frame) var += (v - mean) * (v - mean);
  // Zero mean and unit deviation remove overall brightness and contrast differences between the
  // photos. The floor turns a flat photo into a frame of about zeros rather than a division by
  // zero.
  const double sd = std::max(std::sqrt(var / double(kFrame)), 1e-6);
  for (float& v : frame) v = float((v - mean) / sd);
  return frame;
}

float frame_correlation(const Plane& ref, const Plane& tgt, const AffineWarp& w) {
  double n = 0, sr = 0, st = 0, srr = 0, stt = 0, srt = 0;
  for (int y = 0; y < kFrameH; ++y)
    for (int x = 0; x < kFrameW; ++x) {
      const float xp = w.a * float(x) + w.b * float(y) + w.tx;
      const float yp = w.c * float(x) + w.d * float(y) + w.ty;
      // Written as a negated range test so that NaN coordinates are skipped too, before bilinear
      // turns them into indices.
      if (!(xp >= 0 && xp <= float(kFrameW - 1) && yp >= 0 && yp <= float(kFrameH - 1))) continue;
      const double r = at(ref, x, y), t = bilinear(tgt, xp, yp);
      n += 1, sr += r, st += t, srr += r * r, stt += t * t, srt += r * t;
    }
  // Too little overlap to judge; -1 is the bottom of the correlation scale.
  if (n < 50) return -1.0f;
  return ncc(n, sr, st, srr, stt, srt, 1e-9);
}

// Gauss-Jordan elimination with row pivoting on a local 6 × 7 array, the right-hand side in the
// last column. Clearing each column above and below the pivot leaves a diagonal, so no back
// substitution is needed. A pivot below 1e-12, or NaN, means no usable solution.
std::optional<std::array<double, 6>> solve_linear6(std::array<std::array<double, 6>, 6> m,
                                                   std::array<double, 6> rhs) {
  double a[6][7];
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a[i][j] = m[std::size_t(i)][std::size_t(j)];
    a[i][6] = rhs[std::size_t(i)];
  }
  for (int k = 0; k < 6; ++k) {
    int pivot = k;
    for (int i = k; i < 6; ++i)
      if (std::fabs(a[i][k]) >= std::fabs(a[pivot][k])) pivot = i;  // the last of equal values
    if (!(std::fabs(a[pivot][k]) >= 1e-12)) return std::nullopt;
    if (pivot != k)
      for (int j = 0; j < 7; ++j) std::swap(a[k][j], a[pivot][j]);
    for (int i = 0; i < 6; ++i) {
      if (i == k) continue;
      const double f = a[i][k] / a[k][k];
      for (int j = k; j < 7; ++j) a[i][j] -= f * a[k][j];
    }
  }
  std::array<double, 6> x{};
  for (int i = 0; i < 6; ++i) x[std::size_t(i)] = a[i][6] / a[i][i];
  return x;
}

std::vector<std::pair<float, AffineWarp>> coarse_search(const Plane& ref, const Plane& tgt) {
  std::vector<std::pair<float, AffineWarp>> kept;
  // Number of grid points when stepping by 3: 80 columns by 54 rows, 4320 in all. A pose needs 40
  // % of them, 1728, inside the target.
  constexpr float total = 80.0f * 54.0f;
  for (float s : {0.8f, 0.9f, 1.0f, 1.1f, 1.25f})
    for (int dy = -48; dy <= 48; dy += 5)
      for (int dx = -72; dx <= 72; dx += 5) {
        const AffineWarp w = about_centre(s, float(dx), float(dy));
        float n = 0, sr = 0, st = 0, srr = 0, stt = 0, srt = 0;
        for (int y = 0; y < kFrameH; y += 3) {
          const float yp = s * float(y) + w.ty;
          if (!(yp >= 0 && yp <= float(kFrameH - 1))) continue;
          const int row = std::min(int(std::round(yp)), kFrameH - 1);
          for (int x = 0; x < kFrameW; x += 3) {
            const float xp = s * float(x) + w.tx;
            if (!(xp >= 0 && xp <= float(kFrameW - 1))) continue;
            const float r = at(ref, x, y),
                        t = at(tgt, std::min(int(std::round(xp)), kFrameW - 1), row);
            n += 1, sr += r, st += t, srr += r * r, stt += t * t, srt += r * t;
          }
        }
        if (n < 30 || n / total < 0.4f) continue;
        const float score =
            float((srt - sr * st / n) / std::sqrt(std::max(srr - sr * sr / n, 1e-6f) *
                                                  std::max(stt - st * st / n, 1e-6f)));
        kept.emplace_back(score, w);
      }
  // Stable, so poses with equal scores keep the order of the loops and the same three are picked
  // on each run.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& p, const auto& q) { return p.first > q.first; });
  return kept;
}

// Gauss-Newton style ascent on the correlation. Each round samples the target and its gradients
// under w, measures rho, and solves for a correction of the six parameters. It returns w once rho
// settles or after 120 rounds, and drops the candidate on small overlap, a singular system, a
// non-positive lambda_d or a parameter that is not finite.
std::optional<AffineWarp> refine_ecc(const Plane& ref, const Plane& tgt, const Plane& gx,
                                     const Plane& gy, AffineWarp w) {
  struct Px {
    double j[6], r, t;
  };
  std::vector<Px> px;
  px.reserve(236 * 156);
  // Below the correlation range, so the first round cannot pass for converged.
  float prev = -2.0f;
  for (int iter = 0; iter < 120; ++iter) {
    px.clear();
    for (int y = 2; y <= 157; ++y)
      for (int x = 2; x <= 237; ++x) {
        const float xp = w.a * float(x) + w.b * float(y) + w.tx;
        const float yp = w.c * float(x) + w.d * float(y) + w.ty;
        // One pixel inside the frame, which keeps the border gradients, taken from a repeated edge
        // pixel, out of the interpolation.
        if (!(xp >= 1 && xp <= 238 && yp >= 1 && yp <= 158)) continue;
        const double t = bilinear(tgt, xp, yp), ggx = bilinear(gx, xp, yp),
                     ggy = bilinear(gy, xp, yp);
        // Derivatives of the sampled target value in the order a, b, tx, c, d, ty; the params
        // array below must keep the same order.
        px.push_back({{x * ggx, y * ggx, ggx, x * ggy, y * ggy, ggy}, double(at(ref, x, y)), t});
      }
    // 7680 is a fifth of the 38400 frame pixels.
    if (px.size() < 7680) return std::nullopt;
    double mr = 0, mt = 0;
    for (const Px& p : px) mr += p.r, mt += p.t;
    mr /= double(px.size()), mt /= double(px.size());
    std::array<std::array<double, 6>, 6> H{};
    std::array<double, 6> pt{}, pr{};
    double C = 0, rr = 0, tt = 0;
    for (const Px& p : px) {
      const double r = p.r - mr, t = p.t - mt;
      for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 6; ++k) H[std::size_t(i)][std::size_t(k)] += p.j[i] * p.j[k];
        pt[std::size_t(i)] += p.j[i] * t;
        pr[std::size_t(i)] += p.j[i] * r;
      }
      C += r * t, rr += r * r, tt += t * t;
    }
    const float rho = float(C / std::max(std::sqrt(rr * tt), 1e-12));
    // Tested before the update, so the returned warp is the one rho was measured on.
    if (std::fabs(rho - prev) < 1e-5f) return w;
    const auto x = solve_linear6(H, pt);
    if (!x) return std::nullopt;
    double prx = 0, ptx = 0;
    for (int i = 0; i < 6; ++i)
      prx += pr[std::size_t(i)] * (*x)[std::size_t(i)],
          ptx += pt[std::size_t(i)] * (*x)[std::size_t(i)];
    const double lambda_d = C - prx;
    if (!(lambda_d > 0)) return std::nullopt;
    // Gain that scales the centred reference to the target before the residual is taken, so a
    // remaining contrast difference does not drive the warp.
    const double lambda = (tt - ptx) / lambda_d;
    std::array<double, 6> q{};
    for (const Px& p : px) {
      const double e = lambda * (p.r - mr) - (p.t - mt);
      for (int i = 0; i < 6; ++i) q[std::size_t(i)] += p.j[i] * e;
    }
    const auto delta = solve_linear6(H, q);
    if (!delta) return std::nullopt;
    float* params[6] = {&w.a, &w.b, &w.tx, &w.c, &w.d, &w.ty};
    for (int i = 0; i < 6; ++i) {
      *params[i] = float(double(*params[i]) + (*delta)[std::size_t(i)]);
      if (!std::isfinite(*params[i])) return std::nullopt;
    }
    prev = rho;
  }
  return w;
}

void measure(LookRegistration& r) {
  const AffineWarp& w = r.warp;
  const float sx = std::hypot(w.a, w.c), sy = std::hypot(w.b, w.d);
  r.echelle = (sx + sy) * 0.5f;
  r.deformation = std::fabs(sx - sy);
  r.rotation = std::atan2(w.c, w.a) * 57.29578f;
  // Shift of the frame centre (120, 80) as a share of the frame: a pure tx of 24 gives 0.1. If one
  // axis is NaN the other is used.
  const float dx = std::fabs(120 * w.a + 80 * w.b + w.tx - 120) / 240;
  const float dy = std::fabs(120 * w.c + 80 * w.d + w.ty - 80) / 160;
  r.decalage = std::isnan(dx) ? dy : std::isnan(dy) ? dx : std::max(dx, dy);
  int inside = 0;
  for (int y = 0; y < kFrameH; y += 4)
    for (int x = 0; x < kFrameW; x += 4) {
      const float xp = w.a * float(x) + w.b * float(y) + w.tx;
      const float yp = w.c * float(x) + w.d * float(y) + w.ty;
      inside += xp >= 0 && xp <= float(kFrameW - 1) && yp >= 0 && yp <= float(kFrameH - 1);
    }
  r.commun_reference = float(inside) / 2400.0f;
  // The share of the target equals the share of the reference times the warp's area factor. Scale
  // 0.8 about the centre keeps all points inside, 1.0, and covers 0.64 of the target; scale 1.25
  // gives 0.64 and 1.0.
  r.commun_photo =
      std::min(r.commun_reference * std::max(std::fabs(w.a * w.d - w.b * w.c), 1e-6f), 1.0f);
  const float lo = std::min(r.commun_photo, r.commun_reference),
              hi = std::max(r.commun_photo, r.commun_reference);
  // The strict verdict; a NaN correlation fails it, as it fails the looser one below. Only
  // recalage requires evaluated, so an unrefined identity warp can be coherent but not recalage.
  r.coherent = r.correlation >= 0.9f && r.deformation <= 0.12f && r.echelle >= 0.67f &&
               r.echelle <= 1.5f && r.decalage <= 0.25f && std::fabs(r.rotation) <= 20 &&
               lo >= 0.35f && hi >= 0.6f;
  r.recalage = r.correlation >= 0.5f && r.evaluated && r.echelle >= 0.5f && r.echelle <= 2 &&
               r.deformation <= 0.3f && r.commun_photo >= 0.25f && r.commun_reference >= 0.25f;
}

LookRegistration register_look(const LookImage& reference, const LookImage& target) {
  const Plane ref = make_registration_frame(reference);
  const Plane tgt = make_registration_frame(target);
  Plane gx(kFrame), gy(kFrame);
  for (int y = 0; y < kFrameH; ++y)
    for (int x = 0; x < kFrameW; ++x) {
      gx[std::size_t(y) * kFrameW + std::size_t(x)] =
          (at(tgt, std::min(x + 1, kFrameW - 1), y) - at(tgt, std::max(x - 1, 0), y)) * 0.5f;
      gy[std::size_t(y) * kFrameW + std::size_t(x)] =
          (at(tgt, x, std::min(y + 1, kFrameH - 1)) - at(tgt, x, std::max(y - 1, 0))) * 0.5f;
    }
  // Up to six starts: identity, two centred scales and the best three coarse poses. Equal
  // correlations go to the earlier one, so this order matters.
  std::vector<AffineWarp> candidates{AffineWarp{}, about_centre(0.85f), about_centre(1.15f)};
  const auto coarse = coarse_search(ref, tgt);
  for (std::size_t i = 0; i < coarse.size() && i < 3; ++i) candidates.push_back(coarse[i].second);

  LookRegistration out;
  float best = -std::numeric_limits<float>::infinity();
  for (const AffineWarp& c : candidates) {
    const auto refined = refine_ecc(ref, tgt, gx, gy, c);
    if (!refined) continue;
    const float corr = frame_correlation(ref, tgt, *refined);
    // The first evaluated wins unless a later one is strictly better; NaN never wins.
    if (!out.evaluated || corr > best || (std::isnan(best) && !std::isnan(corr))) {
      out.warp = *refined;
      best = corr;
      out.evaluated = true;
    }
  }
  // When no candidate survives, the warp stays the identity and its own correlation is recorded,
  // with evaluated left false.
  out.correlation = out.evaluated ? best : frame_correlation(ref, tgt, AffineWarp{});
  measure(out);
  return out;
}

ordered_json LookRegistration::coherence_json() const {
  // JSON has no NaN or infinity, so such measures become null and the key remains.
  auto num = [](float v) {
    return std::isfinite(v) ? ordered_json(double(v)) : ordered_json(nullptr);
  };
  ordered_json j;
  j["correlation"] = num(correlation);
  j["echelle"] = num(echelle);
  j["deformation"] = num(deformation);
  j["decalage"] = num(decalage);
  j["rotation"] = num(rotation);
  j["communPhoto"] = num(commun_photo);
  j["communReference"] = num(commun_reference);
  j["coherent"] = coherent;
  return j;
}

}  // namespace zv::look_match
