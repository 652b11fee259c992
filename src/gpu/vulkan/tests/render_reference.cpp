/*
 * Computes on the CPU the 8-bit RGBA result of a chain of photo adjustments, pixel by pixel.
 * prepare_render turns the bytes into a half-precision float image, completes the settings block
 * and makes the blurs it calls for; PreparedRender::inputs lends those to reference_pixel, which
 * render calls for each output pixel. Colour is decoded to linear light for the global and masked
 * stages, then encoded again before levels, curves, grain, vignette and dither. Stages feed on one
 * another's output, so their order is part of the result. Mask and haze lookups use coordinates
 * that block_as_rendered writes, so the block has to pass through it first.
 */
#include "render_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::gpu::reference {
namespace {

// The weights sum to 1, so a grey has a luma equal to its channel value. tone_block and
// fixed_curves use weights of their own.
constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

Vec3 operator+(Vec3 a, Vec3 b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
Vec3 operator*(Vec3 a, Vec3 b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
Vec3 operator*(Vec3 a, float s) { return {a.r * s, a.g * s, a.b * s}; }
Vec3 operator/(Vec3 a, float s) { return {a.r / s, a.g / s, a.b / s}; }
Vec3 operator+(Vec3 a, float s) { return {a.r + s, a.g + s, a.b + s}; }
Vec3 operator-(Vec3 a, float s) { return {a.r - s, a.g - s, a.b - s}; }
Vec3 splat(float v) { return {v, v, v}; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
Vec3 clamp01(Vec3 c) { return {clamp01(c.r), clamp01(c.g), clamp01(c.b)}; }
Vec3 max0(Vec3 c) { return {std::max(c.r, 0.0f), std::max(c.g, 0.0f), std::max(c.b, 0.0f)}; }
float max3(Vec3 c) { return std::max(c.r, std::max(c.g, c.b)); }
float min3(Vec3 c) { return std::min(c.r, std::min(c.g, c.b)); }

// t is not clamped: above 1 it extrapolates away from a, which saturation_vibrance relies on to
// push colour away from grey.
float mix(float a, float b, float t) { return a + (b - a) * t; }
Vec3 mix(Vec3 a, Vec3 b, float t) { return a + (b - a) * t; }

float luma(Vec3 c) { return kLumaR * c.r + kLumaG * c.g + kLumaB * c.b; }
float length(Vec3 c) { return std::sqrt(c.r * c.r + c.g * c.g + c.b * c.b); }

// Truncating remainder: keeps the sign of x.
float tmod(float x, float y) { return x - y * std::trunc(x / y); }
// Uses floor, so the result is not negative: fract(-0.25) is 0.75, where tmod(-0.25, 1) is -0.25.
float fract(float x) { return x - std::floor(x); }
float sign(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }

// The qualified names are needed: an unqualified call here would find this Vec3 overload first and
// stop before the float one in the enclosing namespace.
Vec3 srgb_to_linear(Vec3 c) {
  return {reference::srgb_to_linear(c.r), reference::srgb_to_linear(c.g),
          reference::srgb_to_linear(c.b)};
}
// The float version clamps to 0..1 first, so negatives and headroom above 1 are lost at this
// point.
Vec3 linear_to_srgb(Vec3 c) {
  return {reference::linear_to_srgb(c.r), reference::linear_to_srgb(c.g),
          reference::linear_to_srgb(c.b)};
}

Vec3 rgb_of(const float* px) { return {px[0], px[1], px[2]}; }

// Returns hue in degrees in r, saturation in g and value in b. For (0.2, 0.4, 0.8), blue is
// largest and delta is 0.6, so hue is 60 * (-0.2 / 0.6 + 4) = 220, saturation 0.75 and value 0.8.
// A grey gets hue 0 and saturation 0.
Vec3 rgb_to_hsv(Vec3 c) {
  const float mx = max3(c), mn = min3(c), delta = mx - mn;
  float h = 0.0f;
  if (delta > 0.0f) {
    if (mx == c.r)
      h = 60.0f * tmod((c.g - c.b) / delta, 6.0f);
    else if (mx == c.g)
      h = 60.0f * ((c.b - c.r) / delta + 2.0f);
    else
      h = 60.0f * ((c.r - c.g) / delta + 4.0f);
  }
  // Only the red branch can go below zero: (1, 0, 0.5) gives -30, which becomes 330.
  if (h < 0.0f) h += 360.0f;
  const float s = mx > 0.0f ? delta / mx : 0.0f;
  return {h, s, mx};
}

// Expects hue in 0..360; colour_grading and hsl_panel reduce it with tmod before calling. For 220,
// 0.75, 0.8: c is 0.6, x is 0.2 and m is 0.2, which gives back (0.2, 0.4, 0.8).
Vec3 hsv_to_rgb(float h, float s, float v) {
  const float c = v * s;
  const float x = c * (1.0f - std::fabs(tmod(h / 60.0f, 2.0f) - 1.0f));
  const float m = v - c;
  Vec3 rgb;
  if (h < 60.0f)
    rgb = {c, x, 0};
  else if (h < 120.0f)
    rgb = {x, c, 0};
  else if (h < 180.0f)
    rgb = {0, c, x};
  else if (h < 240.0f)
    rgb = {0, x, c};
  else if (h < 300.0f)
    rgb = {x, 0, c};
  else
    rgb = {c, 0, x};
  return rgb + m;
}

// ---- Early stages -------------------------------------------------------------------------

Vec3 noise_reduction(Vec3 c, Vec3 fine, Vec3 medium, float luma_amount, float colour_amount) {
  // Differences from the blurs are measured on encoded values, while blending is done in linear
  // light. p stays the incoming pixel, so the luma step compares against the original even after
  // the colour step has changed c.
  const Vec3 p = linear_to_srgb(c);
  if (colour_amount > 0.0f) {
    const float a = clamp01(colour_amount);
    const Vec3 m_lin = srgb_to_linear(medium);
    const Vec3 chroma_p = p - luma(p);
    const Vec3 chroma_m = medium - luma(medium);
    // The threshold grows with strength. At a = 1 it is 0.06, so a chroma distance up to 0.03 is
    // fully smoothed and one from 0.06 up is kept as real detail.
    const float t = 0.01f + 0.05f * a;
    const float keep = smoothstep(t / 2.0f, t, length(chroma_p - chroma_m));
    // Takes the chroma of the blur but is scaled back to the luma of c, so this step leaves
    // brightness alone. The floor keeps a black blur from dividing by zero.
    const Vec3 b = m_lin * (luma(c) / std::max(luma(m_lin), 0.0001f));
    c = mix(c, b, a * (1.0f - keep));
  }
  if (luma_amount > 0.0f) {
    const float a = clamp01(luma_amount);
    const Vec3 f_lin = srgb_to_linear(fine);
    const float t = 0.01f + 0.04f * a;
    const float keep = smoothstep(t / 2.0f, t, std::fabs(luma(p) - luma(fine)));
    // The mirror of the colour step: keeps the colour ratios of c and takes only the luma of the
    // fine blur.
    const Vec3 s = c * (luma(f_lin) / std::max(luma(c), 0.0001f));
    c = mix(c, s, a * (1.0f - keep));
  }
  return max0(c);
}

// Each stop doubles the light, so -2 stops multiplies by 0.25.
Vec3 exposure(Vec3 c, float stops) { return stops != 0.0f ? c * std::exp2(stops) : c; }

// ---- Global operators ---------------------------------------------------------------------

Vec3 haze(Vec3 c, float px, float py, float amount, const HazeParams& hp, const HazePlane* plane) {
  if (amount == 0.0f) return c;
  const float air = std::max(hp.air, 0.0001f);
  // Maps the pixel index to a normalised position. With the scale 1/w and offset 0.5/w set by
  // block_as_rendered, pixel 0 of a 100-pixel row lands at 0.005, its centre.
  const float u = px * hp.uv_sx + hp.uv_ox, v = py * hp.uv_sy + hp.uv_oy;
  const float w = std::max(hp.plane_w, 1.0f), h = std::max(hp.plane_h, 1.0f);
  // Subtracting 0.5 moves to coordinates where whole numbers are cell centres. The clamp repeats
  // the edge cells at the border and keeps the value non-negative, so trunc acts as floor.
  const float fx = std::clamp(u * w - 0.5f, 0.0f, w - 1.0f);
  const float fy = std::clamp(v * h - 0.5f, 0.0f, h - 1.0f);
  const float x0 = std::trunc(fx), y0 = std::trunc(fy);
  const float x1 = std::min(x0 + 1.0f, w - 1.0f), y1 = std::min(y0 + 1.0f, h - 1.0f);
  // A missing plane or an index past the array reads as 0. The veil is then 0 and t is 1, so
  // dehazing changes nothing beyond cutting negatives.
  auto cell = [&](float x, float y) {
    const auto i = static_cast<std::size_t>(y * w + x);
    return plane && i < kHazePlaneCells ? plane->values[i] : 0.0f;
  };
  const float tx = fx - x0, ty = fy - y0;
  const float q = mix(mix(cell(x0, y0), cell(x1, y0), tx), mix(cell(x0, y1), cell(x1, y1), tx), ty);
  // Capping the veil by the darkest channel over air keeps the subtraction below from taking more
  // than 95% of that channel. With air 0.8, darkest 0.4 and q at least 0.5, the veil is 0.5; at
  // amount 1, t is 0.525 and 0.4 becomes 0.02 / 0.525, about 0.038.
  const float veil = clamp01(std::min(q, min3(c) / air));
  if (amount > 0.0f) {
    // The floor of 0.12 limits the gain from dividing by t to about 8.3.
    const float t = std::max(1.0f - 0.95f * std::min(amount, 1.0f) * veil, 0.12f);
    return max0((c - air * (1.0f - t)) / t);
  }
  // A negative amount adds haze by blending towards a grey at 0.9 of air. At -1 the blend runs
  // from 0.245 with no veil to 0.7 with a full one.
  const float k = std::min(-amount, 1.0f) * 0.7f * (0.35f + 0.65f * veil);
  return c + (splat(0.9f * air) - c) * k;
}

// Temperature trades red against blue and tint trades green against both. Temperature 0.5 with
// tint 0 gives gains of 1.1, 1.025 and 0.9. The clamps keep gains positive; the lowest they allow
// is 0.2 * 0.625 = 0.125.
Vec3 relative_white_balance(Vec3 c, float temperature, float tint) {
  const float t = std::clamp(temperature, -4.0f, 4.0f);
  const float n = std::clamp(tint, -1.5f, 1.5f);
  const Vec3 gains = Vec3{1.0f + 0.2f * t, 1.0f + 0.05f * t, 1.0f - 0.2f * t} *
                     Vec3{1.0f + 0.25f * n, 1.0f - 0.25f * n, 1.0f + 0.25f * n};
  return c * Vec3{std::max(gains.r, 0.05f), std::max(gains.g, 0.05f), std::max(gains.b, 0.05f)};
}

// The first index of at() picks the input channel and the second the output channel, so swapping
// them would transpose the matrix.
Vec3 matrix_white_balance(Vec3 c, const Mat3x3& m) {
  const Vec3 col0{m.at(0, 0), m.at(0, 1), m.at(0, 2)};
  const Vec3 col1{m.at(1, 0), m.at(1, 1), m.at(1, 2)};
  const Vec3 col2{m.at(2, 0), m.at(2, 1), m.at(2, 2)};
  return max0(col0 * c.r + col1 * c.g + col2 * c.b);
}

// Table k fills 64 entries from 64 * k. Capping i at 62 keeps j + 1 inside the same table: v = 1
// gives i = 62 with fraction 1, which is the last entry. v = 0.5 falls halfway between entries 31
// and 32.
float tone_lookup(const ToneParams& tp, int k, float v) {
  const float x = clamp01(v) * 63.0f;
  const float i = std::min(std::trunc(x), 62.0f);
  const int j = 64 * k + static_cast<int>(i);
  return mix(tp.luts[j], tp.luts[j + 1], x - i);
}

// Takes and returns linear colour but applies its tables to encoded values. Table 0 serves
// exposure, 1 contrast and 2 brightness, each working on the output of the one before.
Vec3 tone_block(Vec3 c, const ToneParams& tp) {
  Vec3 e = linear_to_srgb(c);
  if (tp.exposure_on > 0.5f)
    e = {tone_lookup(tp, 0, e.r), tone_lookup(tp, 0, e.g), tone_lookup(tp, 0, e.b)};
  if (tp.contrast_on > 0.5f) {
    const float l = 0.40f * e.r + 0.40f * e.g + 0.20f * e.b;
    const float f = tone_lookup(tp, 1, l);
    const float h = 1.0f / 63.0f;
    // Slope of the curve around l, one table step to each side. The lookup clamps its input, so
    // the divisor has to be clipped the same way: at l = 0 the span is 1/63, not 2/63.
    const float slope = (tone_lookup(tp, 1, l + h) - tone_lookup(tp, 1, l - h)) /
                        (std::min(l + h, 1.0f) - std::max(l - h, 0.0f));
    const float ratio = l > 0.0001f ? f / l : slope;
    // Scales chroma with the curve. An identity curve has ratio and slope 1, so s is 1 and the
    // colour is unchanged; ratio 1.2 with slope 1.5 gives 1 + 0.1 + 0.1 = 1.2.
    const float s = 1.0f + 0.50f * (ratio - 1.0f) + 0.20f * (slope - 1.0f);
    e = clamp01(splat(f) + (e - l) * s);
  }
  if (tp.brightness_on > 0.5f) {
    const Vec3 f{tone_lookup(tp, 2, e.r), tone_lookup(tp, 2, e.g), tone_lookup(tp, 2, e.b)};
    const float m = max3(e), fm = max3(f);
    const float ratio = m > 0.0001f ? fm / m : 1.0f;
    // Mixes 72% of the per-channel result, which shifts hue, with 28% of the old colour scaled as
    // a whole, which does not. An identity table leaves e as it was, apart from rounding.
    e = clamp01(f * 0.72f + e * 0.28f * ratio);
  }
  Vec3 o = srgb_to_linear(e);
  float g = tp.saturation;
  // The neutral saturation here is 1, whereas in saturation_vibrance it is 0.
  if (std::fabs(g - 1.0f) > 0.000001f) {
    const float y = 0.28f * o.r + 0.648f * o.g + 0.072f * o.b;
    if (g > 1.0f) {
      const float mx = max3(e), mn = min3(e);
      const float sat = mx > 0.0001f ? (mx - mn) / mx : 0.0f;
      const float p = clamp01((sat - 0.30f) / 0.55f);
      // The boost fades out as the pixel's own saturation goes from 0.30 to 0.85. At 0.575 p is
      // 0.5, so a requested g of 1.4 becomes 1.2.
      g = 1.0f + (g - 1.0f) * (1.0f - p * p * (3.0f - 2.0f * p));
      const Vec3 d = o - y;
      // Finds the largest gain at which no channel leaves 0..1. With y = 0.5 and one channel 0.25
      // above it, the edge is 2.
      float edge = 1.0e9f;
      for (float dc : {d.r, d.g, d.b}) {
        if (dc < -0.000001f)
          edge = std::min(edge, y / -dc);
        else if (dc > 0.000001f)
          edge = std::min(edge, (1.0f - y) / dc);
      }
      // Allows only 60% of the way to that edge, so an edge of 2 caps g at 1.6. Raising the edge
      // to at least 1 keeps a boost from turning into a loss.
      g = std::min(g, 1.0f + 0.6f * (std::max(edge, 1.0f) - 1.0f));
    }
    o = max0(splat(y) + (o - y) * g);
  }
  return o;
}

// Rotates the primaries, then changes saturation, then tints the shadows. Each hue setting moves
// part of a primary to a neighbour: red_hue 0.2 turns pure red into (0.8, 0.2, 0). The parts sum
// to 1 while the setting is within -1..1.
Vec3 colour_calibration(Vec3 c, const ColorCalibrationSettings& cc) {
  const float hr = cc.red_hue, hg = cc.green_hue, hb = cc.blue_hue;
  const Vec3 red{1.0f - std::fabs(hr), std::max(0.0f, hr), std::max(0.0f, -hr)};
  const Vec3 green{std::max(0.0f, -hg), 1.0f - std::fabs(hg), std::max(0.0f, hg)};
  const Vec3 blue{std::max(0.0f, hb), std::max(0.0f, -hb), 1.0f - std::fabs(hb)};
  c = red * c.r + green * c.g + blue * c.b;

  float l = luma(max0(c));
  const float sum = c.r + c.g + c.b;
  // Each channel's share of the pixel decides how much of its saturation setting applies. A
  // near-black or negative sum would make the shares meaningless, so the division is skipped.
  const Vec3 w = sum > 0.001f ? c / sum : Vec3{};
  const float adj = w.r * cc.red_saturation + w.g * cc.green_saturation + w.b * cc.blue_saturation;
  c = c + (c - l) * adj;

  const float st = cc.shadows_tint;
  if (std::fabs(st) > 0.001f) {
    l = luma(max0(c));
    // The tint is strongest at black and gone from luma 0.3. Luma is taken again because the
    // saturation step may have changed it.
    const float mask = 1.0f - smoothstep(0.0f, 0.3f, l);
    c = mix(c, c * Vec3{1.0f + 0.25f * st, 1.0f - 0.25f * st, 1.0f + 0.25f * st}, mask);
  }
  return c;
}

// Degrees on the hue circle. The width is the full one: hsl_panel halves it, and at half a width
// from the centre the raw weight is exp(-1.5), about 0.22.
struct HueBand {
  float centre, width;
};
// Entry i belongs to hsl[i] in hsl_panel, so the order must match that array. The first band sits
// just below 360 and reaches across 0.
constexpr HueBand kHslRanges[8] = {{358, 35}, {25, 45},  {60, 40},  {115, 90},
                                   {180, 60}, {225, 60}, {280, 55}, {330, 50}};

// Grading settings are taken only within their ranges.
float within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi ? v : 0; }

// Adds an offset for shadows, midtones and highlights, weighted by luma masks. A setting out of
// range counts as 0 rather than being clamped, and a blending of 0 turns the whole stage off.
Vec3 colour_grading(Vec3 c, const ColorGradeSettings& sh, const ColorGradeSettings& mid,
                    const ColorGradeSettings& hi, float blending_in, float balance_in) {
  const float blending = within(blending_in, 0.0f, 1.0f);
  const float balance = within(balance_in, -1.0f, 1.0f);
  const ColorGradeSettings* zones[3] = {&sh, &mid, &hi};
  float sat[3], lum[3];
  bool any = false;
  for (int z = 0; z < 3; ++z) {
    sat[z] = within(zones[z]->saturation, -1.0f, 1.0f);
    lum[z] = within(zones[z]->luminance, -1.0f, 1.0f);
    any = any || std::fabs(sat[z]) > 0.000001f || std::fabs(lum[z]) > 0.000001f;
  }
  if (!any || blending <= 0.000001f) return c;

  const float l = luma(max0(c));
  // Negative balance raises the shadow centre from 0.1 towards 0.6, and positive balance lowers
  // the highlight centre from 0.5 towards 0.
  float sc = 0.1f + std::max(0.0f, -balance) * 0.5f;
  const float hc = 0.5f - std::max(0.0f, balance) * 0.5f;
  // The lower bound keeps the two smoothstep edges apart, which would otherwise divide by zero.
  const float feather = std::max(0.001f, 0.2f * blending);
  // Keeps the shadow centre under the highlight centre: at balance -1 it would be 0.6 against 0.5,
  // and is held at 0.49.
  sc = std::min(sc, hc - 0.01f);
  const float shadow_mask = 1.0f - smoothstep(sc - feather, sc + feather, l);
  const float highlight_mask = smoothstep(hc - feather, hc + feather, l);
  // Midtones get what the other two leave. With balance 0 and blending 0.5, shadows fade out over
  // 0..0.2 and highlights fade in over 0.4..0.6. The ramps can overlap at other settings, so the
  // remainder is held at 0 or above.
  const float masks[3] = {shadow_mask, std::max(0.0f, 1.0f - shadow_mask - highlight_mask),
                          highlight_mask};
  const float sat_strength[3] = {0.3f, 0.6f, 0.8f};
  const float lum_strength[3] = {0.5f, 0.8f, 1.0f};
  for (int z = 0; z < 3; ++z) {
    if (std::fabs(sat[z]) > 0.001f) {
      const float hue = zones[z]->hue;
      // The second tmod brings negative hues into range: -30 becomes 330.
      const float h = std::isnan(hue) ? 0.0f : tmod(tmod(hue, 360.0f) + 360.0f, 360.0f);
      const Vec3 tint = hsv_to_rgb(h, 1.0f, 1.0f);
      // Centring the tint on 0.5 raises some channels and lowers others: red adds to r and takes
      // from g and b. The masks were fixed before the loop, so one zone's offset does not alter
      // another zone's weight.
      c = c + (tint - 0.5f) * sat[z] * masks[z] * sat_strength[z];
    }
    c = c + lum[z] * masks[z] * lum_strength[z];
  }
  return c;
}

// Saturation scales the distance from grey evenly: sigma -1 gives grey and 0 no change. Vibrance
// then does so by an amount that depends on how saturated the pixel is. The first step preserves
// luma, so the same l serves both.
Vec3 saturation_vibrance(Vec3 c, float sigma, float nu) {
  const float l = luma(c);
  if (sigma != 0.0f) c = mix(splat(l), c, 1.0f + sigma);
  if (nu == 0.0f) return c;
  const float mx = max3(c), mn = min3(c);
  // Hue and saturation of a near-grey are unstable, so vibrance leaves such pixels alone.
  if (mx - mn < 0.02f) return c;
  const float cur = (mx - mn) / std::max(mx, 0.001f);
  float amount;
  if (nu > 0.0f) {
    const float weight = 1.0f - smoothstep(0.4f, 0.9f, cur);
    const float h = rgb_to_hsv(c).r;
    // The edges are given in falling order on purpose: the result is 1 within 10 degrees of hue 25
    // and 0 from 35 degrees away. The min takes the shorter way round the hue circle.
    const float skin =
        smoothstep(35.0f, 10.0f, std::min(std::fabs(h - 25.0f), 360.0f - std::fabs(h - 25.0f)));
    const float damping = mix(1.0f, 0.6f, skin);
    amount = nu * weight * damping * 3.0f;
  } else {
    // Negative vibrance acts fully on saturations up to 0.2 and not at all from 0.8.
    amount = nu * (1.0f - smoothstep(0.2f, 0.8f, cur));
  }
  return mix(splat(l), c, 1.0f + amount);
}

// ---- Finishing ----------------------------------------------------------------------------

float levels_channel(float v, const LevelsChannel& ch) {
  // If white is not above black, the tiny range turns the ramp into a step near in_black instead
  // of dividing by zero.
  const float range = std::max(ch.in_white - ch.in_black, 0.000001f);
  const float t = clamp01((v - ch.in_black) / range);
  const float gamma = std::max(ch.in_gamma, 0.001f);
  // A gamma above 1 brightens: t = 0.25 with gamma 2 gives 0.5. An out_white below out_black
  // inverts the channel.
  return clamp01(ch.out_black + (ch.out_white - ch.out_black) * std::pow(t, 1.0f / gamma));
}

// The shared curve runs first and the single-channel ones work on its result, so swapping them
// changes the output.
Vec3 levels(Vec3 c, const Levels& lv) {
  const bool rgb = lv.rgb.enabled >= 0.5f, r = lv.red.enabled >= 0.5f, g = lv.green.enabled >= 0.5f,
             b = lv.blue.enabled >= 0.5f;
  if (rgb)
    c = {levels_channel(c.r, lv.rgb), levels_channel(c.g, lv.rgb), levels_channel(c.b, lv.rgb)};
  if (r) c.r = levels_channel(c.r, lv.red);
  if (g) c.g = levels_channel(c.g, lv.green);
  if (b) c.b = levels_channel(c.b, lv.blue);
  return c;
}

// Same scheme as tone_lookup with 256 entries per table; the cap at 254 keeps j + 1 within table
// k.
float curve_lookup(const CurveLuts& luts, int k, float v) {
  const float x = clamp01(v) * 255.0f;
  const float i = std::min(std::trunc(x), 254.0f);
  const int j = 256 * k + static_cast<int>(i);
  return mix(luts.values[j], luts.values[j + 1], x - i);
}

// Applies tables 2, 3 and 4 to red, green and blue, then table 1 to a luma with its own weights,
// then table 0 to all three channels.
Vec3 fixed_curves(Vec3 c, const CurveLuts& luts) {
  c = {curve_lookup(luts, 2, c.r), curve_lookup(luts, 3, c.g), curve_lookup(luts, 4, c.b)};
  const float l = 0.30f * c.r + 0.58f * c.g + 0.12f * c.b;
  const float f = curve_lookup(luts, 1, l);
  const float lighten = clamp01((1.0f - f) / std::max(1.0f - l, 0.0001f));
  // Chroma follows the luma change but is held back as the result nears white. For l = 0.25 and f
  // = 0.5, lighten is about 0.67 and k about 1.54 instead of 2. When the curve darkens, lighten is
  // 1 and k is simply f / l, apart from the guards.
  const float k = std::min(f / std::max(l, 0.0001f) * std::pow(lighten, 0.65f), 4.0f);
  c = clamp01(splat(f) + (c - l) * k);
  return {curve_lookup(luts, 0, c.r), curve_lookup(luts, 0, c.g), curve_lookup(luts, 0, c.b)};
}

// A curve counts as untouched when it has just two points within 0.1 of (0, 0) and (255, 255). The
// count is tested first, so the points are read only when both exist.
bool default_curve(const Point* p, std::uint32_t n) {
  auto near = [](float a, float b) { return std::fabs(a - b) <= 0.1f; };
  return n == 2 && near(p[0].x, 0) && near(p[0].y, 0) && near(p[1].x, 255) && near(p[1].y, 255);
}

// Borrowed pointers into a settings block, usable only while that block lives.
struct CurveSet {
  const Point *luma, *red, *green, *blue;
  std::uint32_t luma_n, red_n, green_n, blue_n;
};

// With only the luma curve set, that curve is applied to each channel on its own. Once a colour
// curve is set, the channel curves decide the colour balance and the luma curve decides the
// brightness.
Vec3 point_curves(Vec3 c, const CurveSet& s) {
  const bool rgb_default = default_curve(s.red, s.red_n) && default_curve(s.green, s.green_n) &&
                           default_curve(s.blue, s.blue_n);
  const bool luma_default = default_curve(s.luma, s.luma_n);
  if (rgb_default && luma_default) return c;
  if (!rgb_default) {
    const Vec3 g{point_curve(s.red, s.red_n, c.r), point_curve(s.green, s.green_n, c.g),
                 point_curve(s.blue, s.blue_n, c.b)};
    // Reads the luma before the channel curves, so scaling g to this target cancels any brightness
    // change they made.
    const float target = point_curve(s.luma, s.luma_n, luma(c));
    const float lg = luma(g);
    Vec3 result = lg > 0.001f ? g * target / lg : splat(target);
    const float mx = max3(result);
    // Divides the whole colour instead of clipping, which keeps the channel ratios at the cost of
    // some luma.
    if (mx > 1.0f) result = result / mx;
    return result;
  }
  return {point_curve(s.luma, s.luma_n, c.r), point_curve(s.luma, s.luma_n, c.g),
          point_curve(s.luma, s.luma_n, c.b)};
}

// Works for both the global and the mask block because they share these field names.
template <class Block>
CurveSet curves_of(const Block& b) {
  return {b.luma_curve,       b.red_curve,       b.green_curve,       b.blue_curve,
          b.luma_curve_count, b.red_curve_count, b.green_curve_count, b.blue_curve_count};
}

// A pure function of the lattice point, giving a value in 0..1. The grain therefore stays put for
// a given pixel position.
float hash(float sx, float sy) {
  const float a = 127.1f * sx + 311.7f * sy;
  const float b = 269.5f * sx + 183.3f * sy;
  return fract(std::sin(a + b) * 43758.5453123f);
}

// Blends four corner gradients with smooth weights. The noise is zero at each lattice point, since
// the offset from the nearest corner is zero there and the other corners have no weight.
float gradient_noise(float qx, float qy) {
  const float ix = std::floor(qx), iy = std::floor(qy);
  const float rx = qx - ix, ry = qy - iy;
  const float ux = rx * rx * (3.0f - 2.0f * rx), uy = ry * ry * (3.0f - 2.0f * ry);
  auto corner = [&](float kx, float ky) {
    const float gx = hash(ix + kx, iy + ky) * 2.0f - 1.0f;
    const float gy = hash(ix + kx + 17.0f, iy + ky + 17.0f) * 2.0f - 1.0f;
    return gx * (rx - kx) + gy * (ry - ky);
  };
  const float row0 = mix(corner(0, 0), corner(1, 0), ux);
  const float row1 = mix(corner(0, 1), corner(1, 1), ux);
  return mix(row0, row1, uy);
}

Vec3 grain(Vec3 c, float fx, float fy, float scale, const GlobalAdjustments& g) {
  // Written as a negated test so that a NaN amount also turns grain off.
  if (!(g.grain_amount > 0.0f)) return c;
  const float amount = g.grain_amount * 0.5f;
  // Dividing by scale ties the grain to the picture rather than to pixels: size 2 at scale 2 gives
  // 0.25 cells per pixel, so a cell spans 4 pixels.
  const float frequency = (1.0f / std::max(g.grain_size, 0.1f)) / scale;
  const float l = std::max(0.0f, luma(c));
  // No grain at black or from luma 1 up, and full strength between 0.15 and 0.6.
  const float mask = smoothstep(0.0f, 0.15f, l) * (1.0f - smoothstep(0.6f, 1.0f, l));
  const float qx = fx * frequency, qy = fy * frequency;
  const float cx = fx * frequency * 0.6f, cy = fy * frequency * 0.6f;
  // Each channel samples the noise at a different offset, so the grain is coloured rather than
  // grey. The coarse layer does the same at 0.6 of the frequency.
  const Vec3 fine{gradient_noise(qx, qy), gradient_noise(qx + 11.3f, qy + 11.3f),
                  gradient_noise(qx + 23.7f, qy + 23.7f)};
  const Vec3 coarse{gradient_noise(cx + 35.1f, cy + 35.1f), gradient_noise(cx + 43.9f, cy + 43.9f),
                    gradient_noise(cx + 57.5f, cy + 57.5f)};
  return c + mix(fine, coarse, g.grain_roughness) * amount * mask;
}

Vec3 vignette(Vec3 c, float fx, float fy, const FrameParams& fr, const GlobalAdjustments& g) {
  const float a = g.vignette_amount;
  if (a == 0.0f) return c;
  const float m = g.vignette_midpoint, e = 1.0f - g.vignette_roundness;
  const float phi = g.vignette_feather * 0.5f, aspect = fr.virtual_h / fr.virtual_w;
  const float x = (fx / fr.virtual_w - 0.5f) * 2.0f, y = (fy / fr.virtual_h - 0.5f) * 2.0f;
  // The power works on the magnitude and the sign is put back, since a negative base would give
  // NaN. Roundness 0 leaves the coordinates alone; roundness 1 makes the exponent 0, which turns
  // every non-zero coordinate into 1 or -1.
  const float xs = sign(x) * std::pow(std::fabs(x), e), ys = sign(y) * std::pow(std::fabs(y), e);
  const float ya = ys * aspect;
  const float d = std::sqrt(xs * xs + ya * ya) * 0.5f;
  const float mask = smoothstep(m - phi, m + phi, d);
  // Negative amounts darken, so -0.5 halves the colour where the mask is 1; positive ones blend
  // towards white.
  if (a < 0.0f) return c * (1.0f + a * mask);
  return mix(c, splat(1.0f), a * mask);
}

// Bilinear, clamp-to-edge, at normalised (u, v): a linear sampler on an r8unorm texture.
float sample_mask(const MaskPlane& m, float u, float v) {
  // An empty mask has no influence; without this test, width - 1 would wrap around.
  if (m.width == 0 || m.height == 0) return 0.0f;
  const float tx = u * static_cast<float>(m.width) - 0.5f;
  const float ty = v * static_cast<float>(m.height) - 0.5f;
  // floor, not trunc: at the left or top border the coordinate can reach -0.5, which has to give
  // texel -1 before the clamp.
  const float x0f = std::floor(tx), y0f = std::floor(ty);
  const float ax = tx - x0f, ay = ty - y0f;
  auto texel = [&](float x, float y) {
    const auto xi = static_cast<std::uint32_t>(std::clamp(x, 0.0f, float(m.width - 1)));
    const auto yi = static_cast<std::uint32_t>(std::clamp(y, 0.0f, float(m.height - 1)));
    return m.values[std::size_t{yi} * m.width + xi] / 255.0f;
  };
  const float top = mix(texel(x0f, y0f), texel(x0f + 1, y0f), ax);
  const float bottom = mix(texel(x0f, y0f + 1), texel(x0f + 1, y0f + 1), ax);
  return mix(top, bottom, ay);
}

// Mask coverage at this pixel times the mask's opacity. A slot with no plane yields 0, and the
// caller then skips that mask.
float mask_influence(const RenderInputs& in, std::uint32_t slot, float px, float py) {
  if (slot >= in.masks.size()) return 0.0f;
  const MaskAdjustments& ma = in.block->mask_adjustments[slot];
  const float u = px * ma.uv_sx + ma.uv_ox, v = py * ma.uv_sy + ma.uv_oy;
  return sample_mask(in.masks[slot], u, v) * ma.opacity;
}

// A null image stands for a blur that was not made. That is fine as long as needed_blurs agrees
// with the stages, because local_contrast returns before using the blur when its amount is 0.
Vec3 read_rgb(const FloatImage* img, std::uint32_t x, std::uint32_t y) {
  if (!img) return {};
  return rgb_of(img->at(std::min(x, img->width - 1), std::min(y, img->height - 1)));
}

// Clamped texel read at a rounded position (halves to even).
const float* read_clamped(const FloatImage& img, float x, float y) {
  const float rx = std::clamp(std::nearbyint(x), 0.0f, float(img.width - 1));
  const float ry = std::clamp(std::nearbyint(y), 0.0f, float(img.height - 1));
  return img.at(static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry));
}

// Halves go to the even byte: 0.5 scales to 127.5 and is stored as 128.
std::uint8_t store(float v) {
  return static_cast<std::uint8_t>(std::nearbyint(clamp01(v) * 255.0f));
}

}  // namespace

// ---- Public -------------------------------------------------------------------------------

float srgb_to_linear(float c) {
  // Values below zero take the straight segment, which keeps them out of pow, where they would
  // give NaN. Values above 1 are not clamped.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
  c = clamp01(c);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// The edges may come in falling order, which gives a falling ramp, but they must differ. Between
// 0.25 and 0.75, x = 0.375 gives u = 0.25 and a result of about 0.156.
float smoothstep(float e0, float e1, float x) {
  const float u = clamp01((x - e0) / (e1 - e0));
  return u * u * (3.0f - 2.0f * u);
}

// Smooth curve through points on a 0..255 scale, sorted by x, for v in 0..1. Fewer than two points
// means no change, and outside the first and last point the end values hold. Inside, it is a cubic
// Hermite segment whose tangents are limited so that it does not overshoot its points.
float point_curve(const Point* pts, std::uint32_t n, float v) {
  if (n < 2) return v;
  const float x = 255.0f * v;
  if (x <= pts[0].x) return pts[0].y / 255.0f;
  if (x >= pts[n - 1].x) return pts[n - 1].y / 255.0f;
  // At most 15 segments, so 16 points, are searched. An x beyond them, or a NaN, falls through to
  // the last point's value.
  for (std::uint32_t i = 0; i + 1 < n && i < 15; ++i) {
    const Point p1 = pts[i], p2 = pts[i + 1];
    if (!(x <= p2.x)) continue;
    const Point p3 = pts[std::min(n - 1, i + 2)];
    const float current = (p2.y - p1.y) / std::max(0.001f, p2.x - p1.x);
    const float after = (p3.y - p2.y) / std::max(0.001f, p3.x - p2.x);
    float m1 = current;
    if (i > 0) {
      const Point p0 = pts[i - 1];
      const float before = (p1.y - p0.y) / std::max(0.001f, p1.x - p0.x);
      // Where the slope changes sign the tangent is flat, so a peak or dip stays exactly at its
      // control point.
      m1 = before * current <= 0.0f ? 0.0f : (before + current) / 2.0f;
    }
    float m2 = current;
    if (i + 1 != n - 1) m2 = current * after <= 0.0f ? 0.0f : (current + after) / 2.0f;
    if (current != 0.0f) {
      const float alpha = m1 / current, beta = m2 / current;
      const float s2 = alpha * alpha + beta * beta;
      // Shortens steep tangents so the segment stays monotone. For alpha 4 and beta 3, s2 is 25
      // and tau 0.6, which brings them to 2.4 and 1.8, whose squares sum to 9.
      if (s2 > 9.0f) {
        const float tau = 3.0f / std::sqrt(s2);
        m1 *= tau;
        m2 *= tau;
      }
    }
    const float d = p2.x - p1.x;
    float y;
    if (d <= 0.0f) {
      y = p1.y;
    } else {
      const float t = (x - p1.x) / d, t2 = t * t, t3 = t2 * t;
      // t = 0 gives p1.y and t = 1 gives p2.y. The tangents are slopes per unit of x, so they are
      // multiplied by d to suit the normalised t.
      y = (2.0f * t3 - 3.0f * t2 + 1.0f) * p1.y + (t3 - 2.0f * t2 + t) * m1 * d +
          (-2.0f * t3 + 3.0f * t2) * p2.y + (t3 - t2) * m2 * d;
    }
    return clamp01(y / 255.0f);
  }
  return pts[n - 1].y / 255.0f;
}

// p is linear, while blurred is still encoded. A negative amount moves p towards the blur, a
// positive one pushes it away. For a grey of 0.4 over a blurred luma of 0.3, a = 0.5 gives 0.4 +
// 0.1 * 0.5 * 1.5 = 0.475. The mask m fades the effect out near black and towards white.
Vec3 local_contrast(Vec3 p, Vec3 blurred, float a) {
  if (a == 0.0f) return p;
  const float l = luma(p);
  const float m = smoothstep(0.0f, 0.1f, l) * (1.0f - smoothstep(0.6f, 1.0f, l));
  if (m < 0.001f) return p;
  const Vec3 b_lin = srgb_to_linear(blurred);
  // Only the luma comes from the blur; the colour ratios stay those of p, so no colour bleeds
  // across edges.
  const Vec3 q = p * (luma(b_lin) / std::max(l, 0.0001f));
  const Vec3 r = a < 0.0f ? mix(p, q, -a) : p + (p - q) * a * 1.5f;
  return mix(p, r, m);
}

// Weights the eight hue bands by closeness to the pixel's hue, sums their settings, and then
// restores the luma that the hue and saturation change disturbed.
Vec3 hsl_panel(Vec3 c, const HslColor* hsl) {
  if (std::fabs(c.r - c.g) < 0.001f && std::fabs(c.g - c.b) < 0.001f) return c;
  const Vec3 hsv = rgb_to_hsv(c);
  const float h = hsv.r, s = hsv.g, v = hsv.b;
  const float l = luma(c);
  const float sat_mask = smoothstep(0.05f, 0.20f, s);
  const float lum_weight = smoothstep(0.0f, 1.0f, s);
  if (sat_mask < 0.001f && lum_weight < 0.001f) return c;
  float raw[8], total = 0.0f;
  for (int i = 0; i < 8; ++i) {
    const float dist = std::fabs(h - kHslRanges[i].centre);
    const float d = std::min(dist, 360.0f - dist);
    const float z = d / (kHslRanges[i].width / 2.0f);
    raw[i] = std::exp(-1.5f * (z * z));
    total += raw[i];
  }
  float hue_shift = 0.0f, sat_factor = 0.0f, lum_factor = 0.0f;
  for (int i = 0; i < 8; ++i) {
    // Normalising makes the eight weights sum to 1, so equal settings in all bands act as one
    // setting whatever the hue.
    const float w = raw[i] / total;
    hue_shift += hsl[i].hue * 2.0f * w * sat_mask;
    sat_factor += hsl[i].saturation * w * sat_mask;
    lum_factor += hsl[i].luminance * w * lum_weight;
  }
  // With hardly any saturation left there is no useful hue to rebuild from, so the result is a
  // grey at the target luma.
  if (s * (1.0f + sat_factor) < 0.0001f) return splat(l * (1.0f + lum_factor));
  // Adding 360 first keeps small negative shifts out of tmod, which would keep their sign.
  const float h2 = tmod(h + hue_shift + 360.0f, 360.0f);
  const float s2 = clamp01(s * (1.0f + sat_factor));
  const Vec3 rgb = hsv_to_rgb(h2, s2, v);
  const float target = l * (1.0f + lum_factor);
  const float lr = luma(rgb);
  if (lr < 0.0001f) return splat(std::max(0.0f, target));
  // A new hue at the same HSV value has another luma, so the colour is rescaled: target 0.3
  // against lr 0.6 halves it.
  return rgb * target / lr;
}

Vec3 brightness(Vec3 c, float b) {
  if (b == 0.0f) return c;
  const float l = luma(c);
  if (std::fabs(l) < 0.00001f) return c;
  const float scale = std::exp2(0.05f * b);
  const float k = std::exp2(-0.95f * b * 1.2f);
  const float a = std::fabs(l);
  // Only the fraction of the luma is bent and the whole part is kept, so values above 1 keep their
  // order. For b = 1 and l = 0.5, k is about 0.454, shaped about 0.688 and l2 about 0.712.
  const float n = std::floor(a), r = a - n;
  const float shaped = r / (r + (1.0f - r) * k);
  const float l2 = sign(l) * (n + shaped) * scale;
  // l2 has the sign of l, so the ratio is positive and pow is defined. The exponent 0.8 makes
  // chroma grow a little less than luma.
  return splat(l2) + (c - l) * std::pow(l2 / l, 0.8f);
}

// Whites, blacks, shadows and contrast run in this order, each taking its luma from the colour the
// step before left.
Vec3 contrast_shadows_whites_blacks(Vec3 c, float con, float sh, float wh, float bl) {
  if (wh != 0.0f) c = c / std::max(1.0f - 0.25f * wh, 0.01f);
  if (bl != 0.0f) {
    const float l = luma(max0(c));
    const float t = l / 0.15f;
    if (t < 1.0f) {
      // Bends only luma below 0.15. For bl = -0.25 gamma is 2, so l = 0.06 has t = 0.4 and drops
      // to 0.16 * 0.15 = 0.024. The feather below returns to the old luma by t = 0.85, so there is
      // no step at the limit.
      const float gamma = bl < 0.0f ? 1.0f + 4.0f * (-bl) : 1.0f / (1.0f + 1.5f * bl);
      const float curved = std::pow(std::clamp(t, 0.0001f, 1.0f), gamma);
      const float feather = smoothstep(0.55f, 0.85f, t);
      const float l2 = mix(curved * 0.15f, l, feather);
      // Adding the same amount to each channel moves the luma and keeps the differences between
      // channels.
      c = c + (l2 - l);
    }
  }
  if (sh != 0.0f) {
    const float l = luma(max0(c));
    const float t = l / 0.15f;
    if (t < 1.0f) {
      // The lift shrinks as t nears 1: for sh = 1 it is 2^0.75, about 1.68, at t = 0.5 and none at
      // the limit.
      const float lifted = l * std::exp2(1.5f * sh * (1.0f - t));
      const float feather = smoothstep(0.6f, 1.0f, t);
      const float l2 = mix(lifted, l, feather);
      c = c + (l2 - l);
    }
  }
  if (con != 0.0f) {
    const float k = std::exp2(1.25f * con);
    auto channel = [&](float v) {
      const float s = std::max(v, 0.0f);
      const float p = clamp01(std::pow(s, 1.0f / 2.2f));
      // An S-curve around 0.5 in a 2.2 gamma space. With con = 0.8, k is 2, so p = 0.25 falls to
      // 0.125 and 0.75 rises to 0.875.
      const float curved =
          p < 0.5f ? 0.5f * std::pow(2.0f * p, k) : 1.0f - 0.5f * std::pow(2.0f * (1.0f - p), k);
      const float result = std::pow(curved, 2.2f);
      // Values from 1.01 up pass through unchanged, since p is clamped and would flatten them to
      // 1.
      return mix(result, v, smoothstep(1.0f, 1.01f, s));
    };
    c = {channel(c.r), channel(c.g), channel(c.b)};
  }
  return c;
}

// Touches only luma above 0.60 and eases in up to 0.75, so there is no visible seam at the
// threshold.
Vec3 highlights(Vec3 c, float h) {
  if (h == 0.0f) return c;
  const float l = luma(max0(c));
  if (l <= 0.60f) return c;
  const float entry = smoothstep(0.60f, 0.75f, l);
  float l2;
  if (h < 0.0f) {
    const float t = (l - 0.60f) / 0.40f;
    const float gamma = 1.0f + 3.5f * (-h);
    const float r = 0.60f + std::pow(clamp01(t), gamma) * 0.40f;
    if (l > 1.0f) {
      const float e = l - 1.0f;
      // Compresses what lies above 1: for h = -1, 1.5 becomes 1 + 0.5 / 4 = 1.125. At l = 1 both
      // branches give 1, so they meet.
      l2 = 1.0f + e / (1.0f + e * 6.0f * (-h));
    } else {
      l2 = r;
    }
  } else {
    l2 = l * std::exp2(1.5f * h);
  }
  const float lm = mix(l, l2, entry);
  // Very bright results lose up to 70% of their chroma, easing bright colours towards white.
  const float desat = smoothstep(0.90f, 1.05f, lm);
  return splat(lm) + (c - l) * (1.0f - 0.7f * desat);
}

// Rounds to a value that a 16-bit float can hold. 0.1 has exponent -4, so the step is 2^-14;
// 1638.4 steps round to 1638, about 0.09998. Zeros, infinities and NaN come back as they are.
float round_to_half(float v, HalfRounding mode) {
  if (!std::isfinite(v) || v == 0.0f) return v;
  int e2 = 0;
  std::frexp(v, &e2);  // v = m × 2^e2, 0.5 ≤ |m| < 1
  // Below 2^-14 the format has a fixed step of 2^-24, so the exponent stops falling there.
  const int exponent = std::max(e2 - 1, -14);
  const float ulp = std::ldexp(1.0f, exponent - 10);
  const float steps = v / ulp;  // exact: a power-of-two scaling
  const float r =
      (mode == HalfRounding::NearestEven ? std::nearbyint(steps) : std::trunc(steps)) * ulp;
  // 65504 is the largest finite half. Rounding to nearest sends 65520 to infinity, while
  // truncation stops at 65504.
  if (std::fabs(r) > 65504.0f)
    return mode == HalfRounding::NearestEven ? std::copysign(INFINITY, v)
                                             : std::copysign(65504.0f, v);
  return r;
}

// Moves one half-precision step up or down; v must already be a half. From 1.0 the step is 2^-10
// upwards but 2^-11 downwards. From zero it goes to the smallest subnormal, with the sign of dir.
float next_half(float v, int dir) {
  if (v == 0.0f) return std::copysign(std::ldexp(1.0f, -24), float(dir));
  int e2 = 0;
  std::frexp(v, &e2);
  int exponent = std::max(e2 - 1, -14);
  // Stepping towards zero from a power of two enters the finer binade below.
  const bool towards_zero = (dir < 0) == (v > 0);
  if (towards_zero && exponent > -14 && std::fabs(v) == std::ldexp(1.0f, exponent)) --exponent;
  const float ulp = std::ldexp(1.0f, exponent - 10);
  return v + (dir < 0 ? -ulp : ulp);
}

// rgba must hold at least width * height * 4 bytes, as the loop reads one per float. The values
// stay encoded; reference_pixel decodes them.
FloatImage input_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height) {
  FloatImage img{width, height, std::vector<float>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < img.px.size(); ++i)
    img.px[i] = round_to_half(static_cast<float>(rgba[i]) / 255.0f);
  return img;
}

namespace {

// Turns an infinite channel into the largest finite half, so it cannot make the sums infinite.
float blur_channel(float v) { return std::clamp(v, 0.0f, 65504.0f); }

// One direction of an edge-preserving blur. The radius must be at least 1, because sigma is half
// of it and is divided by; blur_radius ensures that. The outermost sample has weight exp(-2),
// about 0.135, whatever the radius.
FloatImage blur_pass(const FloatImage& src, std::uint32_t radius, bool horizontal,
                     HalfRounding store) {
  FloatImage dst{src.width, src.height, std::vector<float>(src.px.size())};
  const int r = static_cast<int>(radius);
  const float sigma = static_cast<float>(r) / 2.0f;
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x) {
      const float* cp = src.at(x, y);
      const Vec3 c{blur_channel(cp[0]), blur_channel(cp[1]), blur_channel(cp[2])};
      const float lc = luma(c);
      Vec3 sum{};
      float wsum = 0.0f;
      for (int o = -r; o <= r; ++o) {
        const int sx = horizontal ? std::clamp(int(x) + o, 0, int(src.width) - 1) : int(x);
        const int sy = horizontal ? int(y) : std::clamp(int(y) + o, 0, int(src.height) - 1);
        const float* sp = src.at(sx, sy);
        const Vec3 s{blur_channel(sp[0]), blur_channel(sp[1]), blur_channel(sp[2])};
        const float g = std::exp(-static_cast<float>(o * o) / (2.0f * sigma * sigma));
        // Neighbours whose luma differs by up to 0.25 count fully and from 0.75 not at all, which
        // keeps strong edges from smearing.
        const float k = 1.0f - smoothstep(0.25f, 0.75f, std::fabs(lc - luma(s)));
        sum = sum + s * g * k;
        wsum += g * k;
      }
      const Vec3 result = wsum > 0.0001f ? sum / wsum : c;
      float* dp = dst.at(x, y);
      dp[0] = round_to_half(result.r, store);
      dp[1] = round_to_half(result.g, store);
      dp[2] = round_to_half(result.b, store);
      dp[3] = 1.0f;
    }
  return dst;
}

}  // namespace

// The second pass reads the first one's rounded output. The edge weights depend on the pixels, so
// swapping the directions would change the result.
FloatImage blur_pair(const FloatImage& src, std::uint32_t radius, HalfRounding store) {
  return blur_pass(blur_pass(src, radius, true, store), radius, false, store);
}

// Base radii are meant for a short side of 1080: base 8 gives 16 at 2160. The result is rounded up
// and never below 1.
std::uint32_t blur_radius(float base, std::uint32_t width, std::uint32_t height) {
  const float s = static_cast<float>(std::min(width, height)) / 1080.0f;
  return static_cast<std::uint32_t>(std::max(std::ceil(base * s), 1.0f));
}

NeededBlurs needed_blurs(const AllAdjustments& block, std::uint32_t mask_count) {
  const GlobalAdjustments& g = block.global;
  // A NaN counts as set: `!(v == 0)`.
  NeededBlurs n;
  // Noise reduction reads the fine and medium blurs too, so its amounts also request them. A stage
  // that starts using a blur has to be added here, or it will read black.
  n.sharpness = !(g.sharpness == 0.0f) || g.luma_noise_reduction > 0.0f;
  n.clarity = !(g.clarity == 0.0f) || !(g.centre == 0.0f) || g.color_noise_reduction > 0.0f;
  n.structure = !(g.structure == 0.0f);
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(mask_count, kMaxMasks); ++i) {
    const MaskAdjustments& m = block.mask_adjustments[i];
    n.sharpness = n.sharpness || !(m.sharpness == 0.0f);
    n.clarity = n.clarity || !(m.clarity == 0.0f);
    n.structure = n.structure || !(m.structure == 0.0f);
  }
  return n;
}

AllAdjustments block_as_rendered(const AllAdjustments& block, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t mask_views,
                                 const HazeEstimate* haze) {
  AllAdjustments b = block;
  // Masks without a plane are dropped from the count, so later loops and needed_blurs ignore them.
  b.mask_count = std::min(b.mask_count, mask_views);
  const float w = static_cast<float>(width == 0 ? 1 : width);
  const float h = static_cast<float>(height == 0 ? 1 : height);
  const std::uint32_t slots = std::min<std::uint32_t>(b.mask_count, kMaxMasks);
  bool dehaze = !(b.global.dehaze == 0.0f);
  for (std::uint32_t i = 0; i < slots; ++i) {
    MaskAdjustments& m = b.mask_adjustments[i];
    // Maps a pixel index to its normalised centre: pixel 1 of 4 gives 0.25 + 0.125 = 0.375.
    m.uv_sx = 1.0f / w;
    m.uv_sy = 1.0f / h;
    m.uv_ox = 0.5f / w;
    m.uv_oy = 0.5f / h;
    dehaze = dehaze || !(m.dehaze == 0.0f);
  }
  // The block's own haze values stay in place unless dehaze is set somewhere and an estimate was
  // given.
  if (dehaze && haze) {
    b.haze.air = haze->air;
    b.haze.plane_w = static_cast<float>(haze->plane_w);
    b.haze.plane_h = static_cast<float>(haze->plane_h);
    b.haze._hz0 = 0.0f;
    b.haze.uv_sx = 1.0f / w;
    b.haze.uv_sy = 1.0f / h;
    b.haze.uv_ox = 0.5f / w;
    b.haze.uv_oy = 0.5f / h;
  }
  return b;
}

// Copies no more cells than the fixed array holds, however large the estimate is.
HazePlane haze_plane_of(const HazeEstimate& e) {
  HazePlane p;
  std::copy_n(e.plane.begin(), std::min(e.plane.size(), kHazePlaneCells), p.values);
  return p;
}

std::array<std::uint8_t, 4> reference_pixel(const RenderInputs& in, std::uint32_t x,
                                            std::uint32_t y) {
  const AllAdjustments& blk = *in.block;
  const GlobalAdjustments& g = blk.global;
  const FrameParams& fr = in.frame;
  const FloatImage& src = *in.input;

  // Grain is scaled by the short side relative to 1080, with a floor so a tiny picture cannot
  // divide by almost zero.
  const float scale = std::max(0.1f, std::min(fr.virtual_w, fr.virtual_h) / 1080.0f);
  // Two coordinate systems run side by side: px and py index the input image, while fx and fy are
  // positions in the whole picture. Centre-based effects, grain and dither use the latter so that
  // they do not depend on the tile.
  const std::uint32_t px = x + blk.tile_offset_x + fr.apron_x;
  const std::uint32_t py = y + blk.tile_offset_y + fr.apron_y;
  const float fx = static_cast<float>(x) + fr.origin_x, fy = static_cast<float>(y) + fr.origin_y;
  const float pxf = static_cast<float>(px), pyf = static_cast<float>(py);

  const float* texel = src.at(px, py);
  const float alpha = texel[3];
  Vec3 colour = rgb_of(texel);
  const float ar = g.chromatic_aberration_red_cyan, ab = g.chromatic_aberration_blue_yellow;
  if (std::fabs(ar) > 0.000001f || std::fabs(ab) > 0.000001f) {
    const float dx = fx - fr.virtual_w / 2.0f, dy = fy - fr.virtual_h / 2.0f;
    const float r = std::sqrt(dx * dx + dy * dy);
    if (r != 0.0f) {
      const float ox = pxf - fx, oy = pyf - fy;
      // Red and blue are read from a point shifted along the line to the centre, in proportion to
      // the distance; green stays put. With ar = 0.001 and dx = 1000, red comes from one pixel
      // nearer the centre. ox and oy convert back to input coordinates.
      colour.r = read_clamped(src, fx - dx * ar + ox, fy - dy * ar + oy)[0];
      colour.b = read_clamped(src, fx - dx * ab + ox, fy - dy * ab + oy)[2];
    }
  }

  Vec3 c = srgb_to_linear(colour);
  // The blurs were made from the untouched input and are still encoded; the stages that use them
  // decode them.
  const Vec3 fine = read_rgb(in.sharpness_blur, px, py);
  const Vec3 medium = read_rgb(in.clarity_blur, px, py);
  const Vec3 wide = read_rgb(in.structure_blur, px, py);

  c = noise_reduction(c, fine, medium, g.luma_noise_reduction, g.color_noise_reduction);
  c = local_contrast(c, fine, g.sharpness);
  c = local_contrast(c, medium, g.clarity);
  c = local_contrast(c, wide, g.structure);
  c = exposure(c, g.exposure);

  c = haze(c, pxf, pyf, g.dehaze, blk.haze, in.haze);
  c = g.wb_enabled > 0.5f ? matrix_white_balance(c, g.wb_matrix)
                          : relative_white_balance(c, g.temperature, g.tint);
  if (blk.tone.mode > 0.5f) c = tone_block(c, blk.tone);
  c = brightness(c, g.brightness);
  c = contrast_shadows_whites_blacks(c, g.contrast, g.shadows, g.whites, g.blacks);
  c = highlights(c, g.highlights);
  c = colour_calibration(c, g.color_calibration);
  c = hsl_panel(c, g.hsl);
  c = colour_grading(c, g.color_grading_shadows, g.color_grading_midtones,
                     g.color_grading_highlights, g.color_grading_blending, g.color_grading_balance);
  c = saturation_vibrance(c, g.saturation, g.vibrance);

  const std::uint32_t masks = std::min<std::uint32_t>(blk.mask_count, kMaxMasks);
  // Masks stack: each starts from the result of the one before and is blended in by its weight.
  // The stage order differs from the global one, with haze before exposure and highlights before
  // contrast, and changing it changes the picture.
  for (std::uint32_t i = 0; i < masks; ++i) {
    const float w = mask_influence(in, i, pxf, pyf);
    if (w <= 0.001f) continue;
    const MaskAdjustments& m = blk.mask_adjustments[i];
    Vec3 b = c;
    b = local_contrast(b, fine, m.sharpness);
    b = local_contrast(b, medium, m.clarity);
    b = local_contrast(b, wide, m.structure);
    b = haze(b, pxf, pyf, m.dehaze, blk.haze, in.haze);
    b = exposure(b, m.exposure);
    b = relative_white_balance(b, m.temperature, m.tint);
    b = brightness(b, m.brightness);
    b = highlights(b, m.highlights);
    b = contrast_shadows_whites_blacks(b, m.contrast, m.shadows, m.whites, m.blacks);
    b = hsl_panel(b, m.hsl);
    b = colour_grading(b, m.color_grading_shadows, m.color_grading_midtones,
                       m.color_grading_highlights, m.color_grading_blending,
                       m.color_grading_balance);
    b = saturation_vibrance(b, m.saturation, m.vibrance);
    c = mix(c, b, w);
  }

  // From here on c is encoded and within 0..1, which levels and the curves expect.
  c = linear_to_srgb(c);
  c = levels(c, g.levels);
  // A mode above 1.5 applies no global curve, one above 0.5 uses the lookup tables, and the rest
  // use the control points.
  if (g.curves_mode > 1.5f) {
  } else if (g.curves_mode > 0.5f) {
    c = fixed_curves(c, blk.curves);
  } else {
    c = point_curves(c, curves_of(g));
  }
  // Mask curves need encoded values, so they cannot join the linear mask loop above and take a
  // second pass with the same weights.
  for (std::uint32_t i = 0; i < masks; ++i) {
    const float w = mask_influence(in, i, pxf, pyf);
    if (w > 0.001f) c = mix(c, point_curves(c, curves_of(blk.mask_adjustments[i])), w);
  }
  c = grain(c, fx, fy, scale, g);
  c = vignette(c, fx, fy, fr, g);

  const float qx = std::nearbyint(fx), qy = std::nearbyint(fy);
  // Offsets all three channels by the same amount, within half a byte step either way, to break up
  // banding before store rounds. It depends only on the picture position, so repeated renders
  // match.
  const float dither = fract(std::sin(12.9898f * qx + 78.233f * qy) * 43758.5453f) - 0.5f;
  c = c + dither * (1.0f / 255.0f);
  return {store(c.r), store(c.g), store(c.b), store(alpha)};
}

PreparedRender prepare_render(std::span<const std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height, const AllAdjustments& block,
                              std::span<const MaskPlane> masks, const HazeEstimate* haze) {
  PreparedRender r;
  r.input = input_image(rgba, width, height);
  // Without an estimate the render makes one from the pixels when dehaze is on.
  HazeEstimate estimated;
  // The pointer may now refer to a local. That holds because only copies of the estimate go into
  // r.
  if (!haze) {
    estimated = estimate_haze_plane(rgba.data(), rgba.size(), width, height);
    haze = &estimated;
  }
  // Must come before needed_blurs, which relies on the reduced mask count.
  r.block = block_as_rendered(block, width, height, static_cast<std::uint32_t>(masks.size()), haze);
  r.blurs = needed_blurs(r.block, r.block.mask_count);
  if (r.blurs.sharpness) r.fine = blur_pair(r.input, blur_radius(2.0f, width, height));
  if (r.blurs.clarity) r.medium = blur_pair(r.input, blur_radius(8.0f, width, height));
  if (r.blurs.structure) r.wide = blur_pair(r.input, blur_radius(40.0f, width, height));
  r.haze = haze_plane_of(*haze);
  r.masks.assign(masks.begin(), masks.end());
  r.frame.virtual_w = static_cast<float>(width);
  r.frame.virtual_h = static_cast<float>(height);
  return r;
}

// Lends pointers into this object, so it must outlive the returned inputs and stay where it is. A
// blur that was not made is passed as null instead of as an empty image.
RenderInputs PreparedRender::inputs() const {
  RenderInputs in;
  in.input = &input;
  in.sharpness_blur = blurs.sharpness ? &fine : nullptr;
  in.clarity_blur = blurs.clarity ? &medium : nullptr;
  in.structure_blur = blurs.structure ? &wide : nullptr;
  in.block = &block;
  in.frame = frame;
  in.masks = masks;
  in.haze = &haze;
  return in;
}

// Output is tightly packed RGBA, row by row, the same size as the input.
std::vector<std::uint8_t> render(const PreparedRender& r) {
  const RenderInputs in = r.inputs();
  const std::uint32_t w = r.input.width, h = r.input.height;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto px = reference_pixel(in, x, y);
      std::memcpy(&out[(std::size_t{y} * w + x) * 4], px.data(), 4);
    }
  return out;
}

std::vector<std::uint8_t> reference_render(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const AllAdjustments& block,
                                           std::span<const MaskPlane> masks,
                                           const HazeEstimate* haze) {
  // The temporary lives until render returns, so the pointers taken from it stay valid throughout.
  return render(prepare_render(rgba, width, height, block, masks, haze));
}

}  // namespace zv::gpu::reference
