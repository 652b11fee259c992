// Colour sampling: reference pixels paired with target positions (through the warp when the
// registration allows it), margins, clipped colours, highlights, bright yellowish areas and
// texture left out, every fifth remaining pixel kept.
#include <algorithm>
#include <cmath>
#include <limits>

#include "look_match_detail.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::look_match {
namespace {

// Only the upper edge is clamped, so x and y must not be negative: a negative float cast to an
// unsigned type is undefined. collect_colour_samples calls this only for positions of 7 or more.
// At the last column x0 and x1 are the same pixel and fx is 0.
std::array<float, 3> bilinear_rgb(const LookImage& img, float x, float y) {
  const float lx = float(img.width - 1), ly = float(img.height - 1);
  x = std::min(x, lx), y = std::min(y, ly);
  const auto x0 = std::uint32_t(std::floor(x)), y0 = std::uint32_t(std::floor(y));
  const std::uint32_t x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  auto p = [&](std::uint32_t cx, std::uint32_t cy) {
    return &img.rgb[3 * (std::size_t(cy) * img.width + cx)];
  };
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c)
    out[c] = (1 - fy) * ((1 - fx) * p(x0, y0)[c] + fx * p(x1, y0)[c]) +
             fy * ((1 - fx) * p(x0, y1)[c] + fx * p(x1, y1)[c]);
  return out;
}

// Rounds to the closest index, halves away from zero, and keeps it within 0..size − 1; size must
// be at least 1, or size − 1 wraps round.
std::uint32_t nearest(float v, std::uint32_t size) {
  const double r = std::round(double(v));
  return std::uint32_t(std::clamp(r, 0.0, double(size - 1)));
}

// One line of n values `stride` apart: a value is set when any within r of it is set.
void dilate_line(const std::uint8_t* in, std::uint8_t* out, std::int64_t n, std::int64_t stride,
                 std::int64_t r, std::vector<std::int64_t>& next) {
  // next[i] becomes the index of the closest set value at or after i. The maximum stands for none:
  // subtracting a non-negative i from it can't overflow and still leaves far more than r.
  next.assign(std::size_t(n), std::numeric_limits<std::int64_t>::max());
  std::int64_t nxt = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t i = n - 1; i >= 0; --i) {
    if (in[i * stride]) nxt = i;
    next[std::size_t(i)] = nxt;
  }
  // Starts just out of reach, so that no set value is assumed before the line: with r = 2, last is
  // −3 and i = 0 is already 3 away.
  std::int64_t last = -1 - r;
  for (std::int64_t i = 0; i < n; ++i) {
    if (in[i * stride]) last = i;
    // With r = 1 and only index 2 of 5 set, the output is 0 1 1 1 0. The work per value doesn't
    // depend on r.
    out[i * stride] = (i - last <= r) || (next[std::size_t(i)] - i <= r);
  }
}

// Dilation by a square of side 2r + 1: along each row, then along each column of the result.
void dilate(std::vector<std::uint8_t>& m, std::uint32_t w, std::uint32_t h, std::int64_t r) {
  std::vector<std::uint8_t> tmp(m.size());
  std::vector<std::int64_t> next;
  for (std::size_t y = 0; y < h; ++y) dilate_line(&m[y * w], &tmp[y * w], w, 1, r, next);
  for (std::size_t x = 0; x < w; ++x) dilate_line(&tmp[x], &m[x], h, w, r, next);
}

}  // namespace

// Two passes: the channel means give gains that even out a colour cast, then each pixel is classed
// by Lab lightness, chroma and hue after those gains. The gains serve the classes only; the image
// itself stays as it is.
std::vector<std::uint8_t> classify_pixels(const LookImage& img) {
  const std::size_t n = std::size_t(img.width) * img.height;
  double mean[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) mean[c] += img.rgb[3 * i + c];
  float gain[3];
  const float e = float((mean[0] + mean[1] + mean[2]) / 3.0 / double(n));
  for (std::size_t c = 0; c < 3; ++c) {
    const float m = float(mean[c] / double(n));
    // Means of 120, 100 and 80 give e = 100 and gains of 0.83, 1 and 1.25. A channel that is
    // nearly black keeps gain 1 instead of dividing by about 0.
    gain[c] = m > 0.001f ? e / m : 1.0f;
  }
  std::vector<std::uint8_t> cls(n);
  for (std::size_t i = 0; i < n; ++i) {
    float lin[3];
    for (std::size_t c = 0; c < 3; ++c)
      lin[c] = local_masks::srgb_to_linear(
          std::clamp(img.rgb[3 * i + c] * gain[c] / 255.0f, 0.0f, 1.0f));
    const local_masks::Lab lab = local_masks::linear_rgb_to_lab(lin[0], lin[1], lin[2]);
    const float L = lab.l, C = std::hypot(lab.a, lab.b);
    // atan2 answers −180 to 180 degrees; the hue tests below expect 0 to 360.
    float h = std::fmod(std::atan2(lab.b, lab.a) * 57.29578f, 360.0f);
    if (h < 0) h += 360.0f;
    std::uint8_t k = Other;
    if (L < 20)
      k = Dark;
    else if (L < 95 && C < 7)
      k = Neutral;
    else if (L < 75 && C >= 18 && h < 45)
      k = Red;
    // Order matters from here on. Warm only claims pixels still in Other, so a Red one at hue 40
    // stays Red, while the two later tests overwrite any class. L 70, hue 60, chroma 20 becomes
    // Warm and then BrightYellow.
    if (k == Other && h >= 30 && h < 75 && C >= 9 && C < 40 && L >= 40 && L < 85) k = Warm;
    if (L > 62 && h > 55 && h < 110 && C >= 4 && C < 32) k = BrightYellow;
    if (L >= 97) k = Highlight;
    cls[i] = k;
  }
  return cls;
}

// Keeps every k-th sample of the three parallel lists, so entry i still describes one pair in each
// of them; found goes on telling the count before thinning.
void thin_samples(ColourSampleLists& s) {
  const std::size_t n = s.weight.size();
  if (n <= 6000) return;
  // Rounded up so that at most 6000 remain: 6001 samples give k = 2 and leave 3001, where rounding
  // down would give 1 and drop nothing.
  const std::size_t k = (n + 5999) / 6000;
  ColourSampleLists out;
  out.found = s.found;
  for (std::size_t i = 0; i < n; i += k) {
    out.target.push_back(s.target[i]);
    out.reference.push_back(s.reference[i]);
    out.weight.push_back(s.weight[i]);
  }
  s = std::move(out);
}

ColourSampleLists collect_colour_samples(const LookImage& reference, const LookImage& target,
                                         const LookRegistration& reg) {
  const std::uint32_t rw = reference.width, rh = reference.height;
  const std::uint32_t tw = target.width, th = target.height;
  // The blur grows with each photo's own width, so that paired colours average areas of similar
  // relative size. The lighter blur of 2 serves the classes and the gradient.
  const LookImage r_big = blur_image(reference, float(rw) / 150.0f);
  const LookImage t_big = blur_image(target, float(tw) / 150.0f);
  const LookImage r_2 = blur_image(reference, 2.0f);
  const auto r_cls = classify_pixels(r_2);
  const auto t_cls = classify_pixels(blur_image(target, 2.0f));

  const std::size_t n = std::size_t(rw) * rh;
  std::vector<std::uint8_t> valid(n, 0), excluded(n, 0);
  std::vector<std::array<float, 3>> paired(n);
  const AffineWarp& w = reg.warp;
  for (std::uint32_t y = 0; y < rh; ++y)
    for (std::uint32_t x = 0; x < rw; ++x) {
      const std::size_t i = std::size_t(y) * rw + x;
      // The warp works in a 240 × 160 frame whatever the photo sizes: x = 240 in a reference 480
      // wide is 120 there, and without a warp it lands on 480 in a target 960 wide.
      const float xn = float(x) * 240.0f / float(rw), yn = float(y) * 160.0f / float(rh);
      float xp = xn, yp = yn;
      if (reg.recalage) {
        xp = w.a * xn + w.b * yn + w.tx;
        yp = w.c * xn + w.d * yn + w.ty;
      }
      const float xt = xp * float(tw) / 240.0f, yt = yp * float(th) / 160.0f;
      // A target 100 wide accepts 7 to 92. This margin also keeps the coordinates passed to
      // bilinear_rgb non-negative; a target under 15 pixels on either side yields no pair.
      valid[i] = xt >= 7 && xt <= float(tw) - 8 && yt >= 7 && yt <= float(th) - 8;
      if (valid[i]) {
        paired[i] = bilinear_rgb(t_big, xt, yt);
        excluded[i] = t_cls[std::size_t(nearest(yt, th)) * tw + nearest(xt, tw)] >= BrightYellow;
      }
      // Tested even when the pair is invalid, because the dilation below carries the exclusion
      // over to valid neighbours.
      if (r_cls[i] >= BrightYellow) excluded[i] = 1;
    }
  // A reference 360 wide gives 2.4, hence r = 2; under 75 wide r is 0 and the mask stays as it is.
  const auto r = std::int64_t(std::round(double(float(rw) / 150.0f)));
  if (r >= 1) dilate(excluded, rw, rh, r);

  Plane grey(n), grad(n);
  for (std::size_t i = 0; i < n; ++i)
    grey[i] = 0.299f * r_2.rgb[3 * i] + 0.587f * r_2.rgb[3 * i + 1] + 0.114f * r_2.rgb[3 * i + 2];
  for (std::uint32_t y = 0; y < rh; ++y)
    for (std::uint32_t x = 0; x < rw; ++x) {
      auto I = [&](std::uint32_t cx, std::uint32_t cy) { return grey[std::size_t(cy) * rw + cx]; };
      // Difference between the two neighbours; at a border the pixel itself replaces the missing
      // one.
      const float gx = I(std::min(x + 1, rw - 1), y) - I(x == 0 ? 0 : x - 1, y);
      const float gy = I(x, std::min(y + 1, rh - 1)) - I(x, y == 0 ? 0 : y - 1);
      grad[std::size_t(y) * rw + x] = std::hypot(gx, gy);
    }
  grad = gaussian_blur(grad, rw, rh, float(rw) / 150.0f);
  std::vector<float> picks;
  // One gradient in seven is enough to estimate the 60 % quantile and keeps the sort short. With
  // 100 picks the threshold is the one at index 60.
  for (std::size_t i = 0; i < n; i += 7) picks.push_back(grad[i]);
  float threshold = std::numeric_limits<float>::infinity();
  if (!picks.empty()) {
    std::sort(picks.begin(), picks.end());
    const std::size_t m = picks.size();
    threshold = picks[std::min(std::size_t(0.6f * float(m)), m - 1)];
  }

  ColourSampleLists out;
  std::uint64_t qualifying = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid[i] || excluded[i] || !(grad[i] < threshold)) continue;
    const auto& t = paired[i];
    const float* rb = &r_big.rgb[3 * i];
    // Both blurred colours must stay below 248 in each channel. Written as a negated "all below",
    // it also rejects NaN.
    if (!(t[0] < 248 && t[1] < 248 && t[2] < 248 && rb[0] < 248 && rb[1] < 248 && rb[2] < 248))
      continue;
    // Counts only pixels that passed every test above: the 5th, 10th and so on are kept, so 12
    // qualifying pixels give 2 samples.
    if (++qualifying % 5 != 0) continue;
    out.target.push_back(t);
    out.reference.push_back({rb[0], rb[1], rb[2]});
    // Pixels classed Red or Warm in the reference count three times as much in the fit.
    out.weight.push_back(r_cls[i] == Red || r_cls[i] == Warm ? 3.0f : 1.0f);
  }
  // Must be set before thinning, which copies it unchanged.
  out.found = out.weight.size();
  thin_samples(out);
  return out;
}

}  // namespace zv::look_match
