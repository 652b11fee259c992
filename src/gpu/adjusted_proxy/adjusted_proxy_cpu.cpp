// The CPU steps of an adjusted render: tone table and saturation, highlights and shadows through
// a guided filter, tone curves.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "adjusted_proxy_detail.h"
#include "zelvio/core/time.h"

namespace zv::gpu {
namespace detail {
namespace {

// A float as a 32-bit integer, truncated, NaN as 0 and saturated at the ends.
std::int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  // 2147483648 is 2^31, the first float past the largest 32-bit integer, which a float can't hold
  // exactly. Both bounds are tested before the cast because converting an out-of-range float is
  // undefined behaviour, and NaN goes first because it fails every comparison.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}

float luminance(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

bool near(float a, float b) { return std::fabs(a - b) <= 0.1f; }

bool is_identity_list(const std::vector<ProxyCurvePoint>& p) {
  return p.size() == 2 && near(p[0].x, 0) && near(p[0].y, 0) && near(p[1].x, 255) &&
         near(p[1].y, 255);
}

ToneTable identity_table() {
  ToneTable t;
  for (int i = 0; i < 256; ++i) t[std::size_t(i)] = std::uint8_t(i);
  return t;
}

void apply_tone_and_saturation(std::vector<std::uint8_t>& px, std::size_t n,
                               const ProxyAdjustments& a) {
  const ToneTable t = tone_table(a.brightness, a.contrast, a.gamma);
  const bool mix = std::fabs(a.saturation) > 0.01f;
  // Maps -100, 0 and 100 to 0 (grey), 1 (unchanged) and 2. With saturation 50 the factor is 1.5: a
  // pixel of 200, 100, 100 has luminance 129.9 and becomes 235, 85, 85.
  const float s = (a.saturation + 100.0f) / 100.0f;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = &px[i * 3];
    p[0] = t[p[0]];
    p[1] = t[p[1]];
    p[2] = t[p[2]];
    if (!mix) continue;
    // Taken once from the three toned bytes, before the loop starts to overwrite them.
    const float lum = luminance(p[0], p[1], p[2]);
    for (int c = 0; c < 3; ++c) p[c] = to_byte((float(p[c]) - lum) * s + lum);
  }
}

void apply_highlights_shadows(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                              const ProxyAdjustments& a) {
  // The whole gain plane is computed before any pixel changes, since each gain depends on
  // neighbouring pixels. One gain serves all three channels, which keeps their proportions except
  // for truncation and clipping at 255.
  const std::vector<float> k = highlight_shadow_gain(px, w, h, a.highlights, a.shadows);
  for (std::size_t i = 0; i < k.size(); ++i)
    for (int c = 0; c < 3; ++c) px[i * 3 + c] = to_byte(float(px[i * 3 + c]) * k[i]);
}

void apply_curves(std::vector<std::uint8_t>& px, std::size_t n, const ProxyCurves& c) {
  const ToneTable tl = build_curve_lut(c.luma), tr = build_curve_lut(c.red),
                  tg = build_curve_lut(c.green), tb = build_curve_lut(c.blue);
  // An empty list does not count as the identity here, but its table is, so the lookup gives the
  // same bytes back.
  const bool per_channel =
      !(is_identity_list(c.red) && is_identity_list(c.green) && is_identity_list(c.blue));
  const bool luma = !is_identity_list(c.luma);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = &px[i * 3];
    if (per_channel) {
      p[0] = tr[p[0]];
      p[1] = tg[p[1]];
      p[2] = tb[p[2]];
    }
    if (!luma) continue;
    // Measured after the channel curves, so the luma curve acts on their result.
    const float lum = luminance(p[0], p[1], p[2]);
    const float target = tl[to_byte(lum)];
    // Scaling by target / lum moves the luminance and roughly keeps the hue: 200, 100, 100 with
    // luminance 129.9 and target 150 becomes 230, 115, 115. Only a fully black pixel takes the
    // other branch. It has nothing to scale, so it gets the target as a grey; otherwise a curve
    // that lifts black would leave it at 0.
    if (lum > 0.001f) {
      for (int k = 0; k < 3; ++k) p[k] = to_byte(float(p[k]) * target / lum);
    } else {
      p[0] = p[1] = p[2] = std::uint8_t(target);
    }
  }
}

// Slope of the segment from point a to point b, or nothing when it has no width.
bool slope(const ProxyCurvePoint& a, const ProxyCurvePoint& b, float& out) {
  const float dx = b.x - a.x;
  // Written as a negation so that a NaN width is refused as well.
  if (!(dx > 0)) return false;
  out = (b.y - a.y) / dx;
  return true;
}

// Takes x on the 0..255 scale and returns 0..1. The list must hold at least one point;
// build_curve_lut deals with empty and single-point lists itself.
float hermite_value(const std::vector<ProxyCurvePoint>& p, float x) {
  const std::size_t n = p.size();
  std::size_t j = 0;
  while (j + 1 < n && !(x <= p[j + 1].x)) ++j;
  if (j + 1 == n) return p[n - 1].y / 255.0f;  // past the last point
  if (j == 0 && x < p[0].x) return p[0].y / 255.0f;
  const float dx = p[j + 1].x - p[j].x;
  // Reached when the first two points share an x and it is the one asked for. A later pair with
  // equal x is stepped over by the search, so the curve jumps there.
  if (dx <= 0) return p[j].y / 255.0f;
  const float s = (p[j + 1].y - p[j].y) / dx;
  // Each tangent starts as the segment's own slope, which the ends of the list keep. At an inner
  // point it is the mean of the two adjoining slopes if both rise or both fall, else 0, so a peak
  // or dip stays at its point. For (0,0), (128,192), (255,255) the slopes 1.5 and 0.496 give about
  // 0.998 in the middle.
  float m0 = s, m1 = s, other = 0;
  if (j > 0 && slope(p[j - 1], p[j], other)) m0 = s * other > 0 ? (s + other) / 2 : 0;
  if (j + 2 < n && slope(p[j + 1], p[j + 2], other)) m1 = s * other > 0 ? (s + other) / 2 : 0;
  const float t = (x - p[j].x) / dx, t2 = t * t, t3 = t2 * t;
  const float y = (2 * t3 - 3 * t2 + 1) * p[j].y + (t3 - 2 * t2 + t) * dx * m0 +
                  (3 * t2 - 2 * t3) * p[j + 1].y + (t3 - t2) * dx * m1;
  // The averaged tangents can still overshoot beside a much flatter segment, hence the clamp.
  return std::clamp(y / 255.0f, 0.0f, 1.0f);
}

// One pass of the box mean along lines of `len` samples `stride` apart, `lines` of them
// starting `step` apart.
void box_pass(const float* in, float* out, std::size_t len, std::size_t stride, std::size_t lines,
              std::size_t step, std::size_t r) {
  for (std::size_t l = 0; l < lines; ++l) {
    const float* src = in + l * step;
    float* dst = out + l * step;
    float sum = 0;
    std::size_t count = 0;
    // Running sum: the first r samples are preloaded, then each x adds the sample r ahead, writes
    // the mean and drops the one r behind. With r = 1, x = 0 averages two samples and x = 1 three.
    // The count is never 0, as the window holds x itself. Input and output must be separate
    // buffers, because dropped samples are read again after earlier outputs were written.
    for (std::size_t i = 0; i < r && i < len; ++i) {
      sum += src[i * stride];
      ++count;
    }
    for (std::size_t x = 0; x < len; ++x) {
      if (x + r < len) {
        sum += src[(x + r) * stride];
        ++count;
      }
      dst[x * stride] = sum / float(count);
      if (x >= r) {
        sum -= src[(x - r) * stride];
        --count;
      }
    }
  }
}

}  // namespace

std::uint8_t to_byte(float v) { return std::uint8_t(std::clamp<std::int32_t>(to_i32(v), 0, 255)); }

ToneTable tone_table(float brightness, float contrast, float gamma) {
  const float e = 1.0f / std::fmax(gamma, 0.1f);  // fmax: a NaN gamma counts as 0.1 too
  const std::int32_t bri = to_i32(brightness * 2.55f);
  const float con = (contrast + 100.0f) / 100.0f;
  ToneTable t;
  for (int i = 0; i < 256; ++i) {
    // Gamma comes first, then brightness, then contrast around 128. For gamma 2, brightness 10 and
    // contrast 20, entry 64 goes to 127, then 152, then 156.
    const std::int32_t base = to_i32(std::pow(float(i) / 255.0f, e) * 255.0f);
    // In 64 bits: a saturated brightness must not overflow the sum.
    const float shifted = float(std::int64_t(base) + bri);
    t[std::size_t(i)] = to_byte((shifted - 128.0f) * con + 128.0f);
  }
  return t;
}

std::uint32_t highlight_shadow_radius(std::uint32_t width, std::uint32_t height) {
  const float side = float(std::min(width, height));
  const auto r = std::uint32_t(0.01f * side);
  // A shorter side of 350 gives 3, 1250 gives 12 and 4000 gives 15.
  return r < 4 ? 3 : std::min<std::uint32_t>(r, 15);
}

std::vector<float> highlight_shadow_gain(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                         std::uint32_t height, float highlights, float shadows) {
  const float hi = highlights / 100.0f, sh = shadows / 100.0f;
  const bool hi_on = std::fabs(hi) > 0.0001f, sh_on = std::fabs(sh) > 0.0001f;
  const std::uint32_t r = highlight_shadow_radius(width, height);
  const std::size_t n = std::size_t(width) * height;

  std::vector<float> lum(n), gain(n), ll(n), lg(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgb[i * 3];
    const float l = 0.299f * p[0] / 255.0f + 0.587f * p[1] / 255.0f + 0.114f * p[2] / 255.0f;
    float t = l;
    if (l > 0.5f && hi_on) {
      // Positive highlights darken: l = 0.75 with hi = 0.5 gives 1 - 0.25 / 0.75 = 0.667, a gain
      // of 0.889. The 0.001 floor avoids 0 / 0 at l = 1 with hi = 1.
      t = 1.0f - (1.0f - l) / std::fmax(1.0f - (l - 0.5f) * 2.0f * hi, 0.001f);
    } else if (l < 0.5f && sh_on) {
      // The lift fades out towards mid-grey: l = 0.25 with sh = 1 gives 0.375, a gain of 1.5.
      t = ((1.0f - 2.0f * l) * sh + 1.0f) * l;
    }
    lum[i] = l;
    // Nearly black pixels get a neutral gain, as the division would blow up.
    gain[i] = l > 0.001f ? std::clamp(t, 0.0f, 1.0f) / l : 1.0f;
    ll[i] = l * l;
    lg[i] = l * gain[i];
  }

  const std::vector<float> m_l = box_blur_plane(lum, width, height, r);
  const std::vector<float> m_g = box_blur_plane(gain, width, height, r);
  const std::vector<float> m_ll = box_blur_plane(ll, width, height, r);
  const std::vector<float> m_lg = box_blur_plane(lg, width, height, r);
  std::vector<float>& a = ll;  // reused: the squares are no longer needed
  std::vector<float>& b = lg;
  for (std::size_t i = 0; i < n; ++i) {
    // Local linear fit of gain against luminance: covariance over variance. The 0.01 damps it: in
    // flat areas a is near 0 and the gain is just the local mean, while strong edges keep most of
    // their slope, 90% at a variance of 0.09.
    a[i] = (m_lg[i] - m_l[i] * m_g[i]) / (m_ll[i] - m_l[i] * m_l[i] + 0.01f);
    b[i] = m_g[i] - a[i] * m_l[i];
  }
  const std::vector<float> m_a = box_blur_plane(a, width, height, r);
  const std::vector<float> m_b = box_blur_plane(b, width, height, r);
  // Uses the unblurred luminance, so the gain follows edges instead of bleeding across them as a
  // halo.
  for (std::size_t i = 0; i < n; ++i) gain[i] = std::clamp(m_a[i] * lum[i] + m_b[i], 0.5f, 2.0f);
  return gain;
}

}  // namespace detail

ToneTable build_curve_lut(const std::vector<ProxyCurvePoint>& points) {
  if (points.empty() || detail::is_identity_list(points)) return detail::identity_table();
  ToneTable t;
  if (points.size() == 1) {
    t.fill(detail::to_byte(points[0].y));
    return t;
  }
  for (int i = 0; i < 256; ++i)
    t[std::size_t(i)] = detail::to_byte(detail::hermite_value(points, float(i)) * 255.0f);
  return t;
}

bool curves_are_identity(const ProxyCurves& c) {
  return detail::is_identity_list(c.luma) && detail::is_identity_list(c.red) &&
         detail::is_identity_list(c.green) && detail::is_identity_list(c.blue);
}

std::vector<float> box_blur_plane(const std::vector<float>& plane, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t radius) {
  const std::size_t w = width, h = height;
  std::vector<float> across(w * h), out(w * h);
  // A plane that is too short yields all zeros rather than a read past its end.
  if (plane.size() < w * h) return out;
  // Rows first, with neighbours 1 apart, then columns, with neighbours w apart. Two passes give
  // the full box mean, clipped corners included, at a cost that does not grow with the radius.
  detail::box_pass(plane.data(), across.data(), w, 1, h, w, radius);
  detail::box_pass(across.data(), out.data(), h, w, w, 1, radius);
  return out;
}

void apply_cpu_adjustments(std::vector<std::uint8_t>& pixels, std::uint32_t width,
                           std::uint32_t height, const ProxyAdjustments& a,
                           std::chrono::steady_clock::time_point decoded_at) {
  const bool with_curves = a.curves.has_value();
  fmt::print(
      "[ImageProcessing] Ajustements: brightness={}, contrast={}, saturation={}, highlights={}, "
      "shadows={}, gamma={}, curves={}\n",
      a.brightness, a.contrast, a.saturation, a.highlights, a.shadows, a.gamma,
      with_curves ? "oui" : "non");
  // Limits the per-pixel steps to whole pixels really present in the buffer. The highlights and
  // shadows step finds neighbours by row and column, so it runs only on a complete image.
  const std::size_t n = std::min(std::size_t(width) * height, pixels.size() / 3);
  detail::apply_tone_and_saturation(pixels, n, a);
  if ((std::fabs(a.highlights) > 0.01f || std::fabs(a.shadows) > 0.01f) && n > 0 &&
      n == std::size_t(width) * height)
    detail::apply_highlights_shadows(pixels, width, height, a);
  if (with_curves && !curves_are_identity(*a.curves)) detail::apply_curves(pixels, n, *a.curves);
  // Counted from decoded_at, so in the adjusted render this time includes the GPU stage.
  fmt::print("[ImageProcessing] CPU Adjustments: {}\n",
             format_duration_debug(std::chrono::steady_clock::now() - decoded_at));
}

}  // namespace zv::gpu
