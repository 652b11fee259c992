// Rendering local masks into coverage planes: colour selections, brush strokes (optionally
// colour-aware), their combination, and the packed planes at a bounded working size.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelvio/imaging/resample.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::local_masks {
namespace {

using gpu::BrushStroke;
using gpu::MaskKind;

// Expects 0..1 and is flat at both ends, so feathered edges join full and zero coverage without a
// kink.
float smoothstep(float v) { return v * v * (3.0f - 2.0f * v); }
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Whole pixels from a float position, held within ±2^40 so that stored extremes cannot
// overflow the index arithmetic around them.
std::int64_t whole(double v) {
  return std::int64_t(std::clamp(v, -1099511627776.0, 1099511627776.0));
}

std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN as well
  if (v >= 1.0f) return 255;
  return std::uint8_t(std::round(v * 255.0f));
}

struct Point {
  float x, y;
};

// Running mean along a row (stride 1) or a column (stride = width). The window slides, adding and
// removing values as it goes, so the cost per value does not grow with b.
void smooth_pass(float* data, std::int64_t n, std::int64_t stride, std::int64_t b,
                 std::vector<float>& tmp) {
  tmp.assign(std::size_t(n), 0.0f);
  double sum = 0.0;
  std::int64_t lo = 0, hi = -1;  // window [lo, hi] of values summed
  for (std::int64_t i = 0; i < n; ++i) {
    // The window shrinks at the ends: with n = 5 and b = 1, index 0 averages values 0 to 1 and
    // index 2 averages 1 to 3.
    const std::int64_t want_hi = std::min(i + b, n - 1), want_lo = std::max<std::int64_t>(i - b, 0);
    while (hi < want_hi) sum += data[++hi * stride];
    while (lo < want_lo) sum -= data[lo++ * stride];
    tmp[std::size_t(i)] = float(sum / double(hi - lo + 1));
  }
  // Written back only now, because the window still subtracts original values from behind i.
  for (std::int64_t i = 0; i < n; ++i) data[i * stride] = tmp[std::size_t(i)];
}

// Needs four image bytes for each plane value; the caller skips it when there is no image.
void colour_selection(std::vector<float>& plane, std::uint32_t w, std::uint32_t h,
                      const gpu::ColorPick& pick, std::span<const std::uint8_t> image) {
  const Lab target{pick.l, pick.a, pick.b};
  const float k = std::clamp(pick.tolerance, 1.0f, 100.0f);
  const float feather = std::max(pick.feather, 0.5f);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, plane.size(), 16384),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        const std::uint8_t* p = &image[4 * i];
                        const float d =
                            mask_colour_distance(srgb8_to_lab(p[0], p[1], p[2]), target);
                        // With tolerance 20 and feather 10, a distance of 20 is fully selected, 25
                        // gives 0.5 and 30 gives 0.
                        plane[i] = d <= k ? 1.0f : smoothstep(clamp01(1.0f - (d - k) / feather));
                      }
                    });
  // The radius is 0.3 % of the shorter side, at least 1: 3 for a side of 1200.
  smooth_plane(plane, w, h, whole(std::floor(std::max(float(std::min(w, h)) * 0.003f, 1.0f))));
}

// Draws the stroke into a buffer of its own, then merges that into plane. Segments combine by
// maximum inside the buffer, so a stroke that crosses itself gets no stronger there and an eraser
// acts once per pixel.
void render_stroke(std::vector<float>& plane, std::uint32_t W, std::uint32_t H,
                   const BrushStroke& stroke, std::span<const std::uint8_t> image) {
  if (!std::isfinite(stroke.r)) return;
  std::vector<Point> pts;
  // Points are x, y pairs in fractions of the image. An unpaired last value is ignored, and a
  // point that is not finite is dropped, which joins its neighbours directly.
  for (std::size_t i = 0; i + 1 < stroke.pts.size(); i += 2) {
    const float x = stroke.pts[i] * float(W), y = stroke.pts[i + 1] * float(H);
    if (std::isfinite(x) && std::isfinite(y)) pts.push_back({x, y});
  }
  if (pts.empty()) return;
  // The radius is a fraction of the shorter side: 0.05 on 1000 × 800 gives 40 pixels.
  const float w = std::max(stroke.r * float(std::min(W, H)), 0.5f);
  // Kept below 1 because the edge falloff divides by 1 − hard.
  const float hard = std::min(std::max(stroke.hardness, 0.0f), 0.99f);
  const bool aware = stroke.tolerance > 0.0f && !image.empty();
  std::vector<Lab> refs;
  float tol = 0, falloff = 0;
  if (aware) {
    // One reference colour per point, averaged over 15 % of the brush radius: 6 pixels for a
    // radius of 40.
    const std::int64_t rho = whole(std::round(std::max(0.15f * w, 1.0f)));
    for (const Point& p : pts)
      refs.push_back(
          mean_lab_in_disc(image, W, H, whole(std::round(p.x)), whole(std::round(p.y)), rho));
    tol = std::clamp(stroke.tolerance, 1.0f, 100.0f);
    // The fade beyond the tolerance is half as wide as the tolerance, but at least 4: tolerance 20
    // gives 10, tolerance 5 gives 4.
    falloff = std::max(0.5f * tol, 4.0f);
  }
  float min_x = pts[0].x, max_x = pts[0].x, min_y = pts[0].y, max_y = pts[0].y;
  for (const Point& p : pts) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  auto lo = [](float v) { return std::max<std::int64_t>(whole(std::floor(v)), 0); };
  auto hi = [](float v, std::uint32_t side) {
    return std::min<std::int64_t>(whole(std::ceil(v)), side);
  };
  // The half-open box around all points, widened by the radius and cut at the image. The buffer
  // covers just this box, hence the offsets x0 and y0 later on.
  const std::int64_t x0 = lo(min_x - w), y0 = lo(min_y - w);
  const std::int64_t x1 = hi(max_x + w, W), y1 = hi(max_y + w, H);
  if (x0 >= x1 || y0 >= y1) return;
  const std::int64_t bw = x1 - x0, bh = y1 - y0;
  std::vector<float> buf(std::size_t(bw * bh), 0.0f);

  // A single point becomes one segment from the point to itself; its length is 0, so t stays 0 and
  // a round dab results.
  const std::size_t segments = pts.size() == 1 ? 1 : pts.size() - 1;
  for (std::size_t s = 0; s < segments; ++s) {
    const Point a = pts[s], b = pts[std::min(s + 1, pts.size() - 1)];
    const Lab ra = aware ? refs[s] : Lab{},
              rb = aware ? refs[std::min(s + 1, pts.size() - 1)] : Lab{};
    const std::int64_t sx0 = std::max(lo(std::min(a.x, b.x) - w), x0);
    const std::int64_t sx1 = std::min(hi(std::max(a.x, b.x) + w, W), x1);
    const std::int64_t sy0 = std::max(lo(std::min(a.y, b.y) - w), y0);
    const std::int64_t sy1 = std::min(hi(std::max(a.y, b.y) + w, H), y1);
    const float abx = b.x - a.x, aby = b.y - a.y, len2 = abx * abx + aby * aby;
    for (std::int64_t row = sy0; row < sy1; ++row)
      for (std::int64_t col = sx0; col < sx1; ++col) {
        // Distances are measured from the pixel's centre.
        const float px = float(col) + 0.5f, py = float(row) + 0.5f;
        // The position along the segment of the point nearest to the pixel, 0 at a and 1 at b;
        // clamping it gives the stroke round ends.
        const float t = len2 > 0.0f ? clamp01(((px - a.x) * abx + (py - a.y) * aby) / len2) : 0.0f;
        const float d = std::hypot(px - (a.x + t * abx), py - (a.y + t * aby)) / w;
        // d is in brush radii. Written as a negation so that a NaN distance is skipped too.
        if (!(d < 1.0f)) continue;
        // Full inside the hard core, then a fade to the rim: with hard = 0.5, d = 0.75 gives 0.5.
        float c = d <= hard ? 1.0f : smoothstep(clamp01(1.0f - (d - hard) / (1.0f - hard)));
        if (aware) {
          // The reference blends from one end's colour to the other's, so the stroke can follow a
          // gradual change along its path.
          const Lab ref{ra.l + t * (rb.l - ra.l), ra.a + t * (rb.a - ra.a),
                        ra.b + t * (rb.b - ra.b)};
          const std::uint8_t* p = &image[(std::size_t(row) * W + std::size_t(col)) * 4];
          const float dist = mask_colour_distance(srgb8_to_lab(p[0], p[1], p[2]), ref);
          if (dist > tol) c *= smoothstep(clamp01(1.0f - (dist - tol) / falloff));
        }
        float& v = buf[std::size_t((row - y0) * bw + (col - x0))];
        v = std::max(v, c);
      }
  }
  // Softens the pixel-by-pixel colour decisions. The mean runs within the stroke's box, so
  // coverage does not spread beyond it.
  if (aware)
    smooth_plane(buf, std::uint32_t(bw), std::uint32_t(bh),
                 whole(std::floor(std::max(float(std::min(W, H)) * 0.002f, 1.0f))));
  for (std::int64_t row = 0; row < bh; ++row)
    for (std::int64_t col = 0; col < bw; ++col) {
      const float k = buf[std::size_t(row * bw + col)];
      if (!(k > 0.0f)) continue;
      float& p = plane[std::size_t(row + y0) * W + std::size_t(col + x0)];
      // Erasing scales what is there: 0.8 under an eraser of 0.5 becomes 0.4. Painting keeps the
      // larger value, so repeated strokes do not add up.
      p = stroke.erase ? p * (1.0f - k) : std::max(p, k);
    }
}

void render_strokes(std::vector<float>& plane, std::uint32_t w, std::uint32_t h,
                    const std::vector<BrushStroke>& strokes, std::span<const std::uint8_t> image,
                    bool erase_only) {
  // List order matters: an eraser affects only what earlier strokes left in plane, and later paint
  // can cover it again.
  for (const BrushStroke& s : strokes)
    if (!erase_only || s.erase) render_stroke(plane, w, h, s, image);
}

}  // namespace

void smooth_plane(std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                  std::int64_t b) {
  if (b < 1 || width == 0 || height == 0 || plane.size() < std::size_t(width) * height) return;
  std::vector<float> tmp;
  // Two equal running means in a row amount to a triangular weighting away from the borders,
  // smoother than a single one.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t y = 0; y < height; ++y)
      smooth_pass(plane.data() + std::size_t(y) * width, width, 1, b, tmp);
    for (std::uint32_t x = 0; x < width; ++x) smooth_pass(plane.data() + x, height, width, b, tmp);
  }
}

std::vector<std::uint8_t> rasterize_local_mask(const LocalMask& mask, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const std::uint8_t> image) {
  const std::size_t n = std::size_t(width) * height;
  // From here on an empty span is the sign of a missing image: the colour selection is skipped and
  // strokes ignore their tolerance.
  if (image.size() < n * 4)
    image = {};
  else
    image = image.first(n * 4);
  std::vector<float> plane(n, 0.0f);
  if (mask.kind == MaskKind::brush) {
    render_strokes(plane, width, height, mask.strokes, image, false);
  } else {
    if (mask.color && !image.empty()) colour_selection(plane, width, height, *mask.color, image);
    // Erasers alone must act on the selection itself. Sent through the painted plane, which starts
    // at zero, they would leave nothing and the product would wipe the selection.
    const bool paints = std::any_of(mask.strokes.begin(), mask.strokes.end(),
                                    [](const gpu::BrushStroke& s) { return !s.erase; });
    if (paints) {
      // The selection is limited to the painted area, erased parts removed.
      std::vector<float> painted(n, 0.0f);
      render_strokes(painted, width, height, mask.strokes, image, false);
      for (std::size_t i = 0; i < n; ++i) plane[i] *= painted[i];
    } else {
      render_strokes(plane, width, height, mask.strokes, image, true);
    }
  }
  std::vector<std::uint8_t> out(n);
  // Inversion comes last, after selection and strokes are combined, so an empty mask inverted
  // covers the whole image.
  for (std::size_t i = 0; i < n; ++i) out[i] = to_byte(mask.invert ? 1.0f - plane[i] : plane[i]);
  return out;
}

std::vector<std::vector<std::uint8_t>> rasterize_local_masks(std::span<const LocalMask> masks,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::span<const std::uint8_t> image,
                                                             std::uint32_t max_side) {
  // Never enlarges, and the 1u avoids dividing by zero: 6000 × 4000 with max_side 1500 works at
  // 1500 × 1000.
  const float scale = std::min(float(max_side) / float(std::max({width, height, 1u})), 1.0f);
  const auto work_w = std::max<std::uint32_t>(std::uint32_t(std::round(float(width) * scale)), 1);
  const auto work_h = std::max<std::uint32_t>(std::uint32_t(std::round(float(height) * scale)), 1);
  const bool same = work_w == width && work_h == height;
  const std::size_t n = std::size_t(width) * height;

  // Resizing the image is worth its cost only if some mask reads colours.
  const bool needs_image = std::any_of(masks.begin(), masks.end(), [](const LocalMask& m) {
    return m.kind == gpu::MaskKind::color ||
           std::any_of(m.strokes.begin(), m.strokes.end(),
                       [](const gpu::BrushStroke& s) { return s.tolerance > 0.0f; });
  });
  std::vector<std::uint8_t> resized;
  std::span<const std::uint8_t> work_image;
  if (needs_image && image.size() >= n * 4 && n > 0) {
    if (same) {
      work_image = image.first(n * 4);
    } else if (auto r = imaging::resize_rgba8(image.first(n * 4), width, height, work_w, work_h,
                                              imaging::ResizeFilter::Triangle)) {
      resized = std::move(r).value();
      // A view into resized, which therefore has to outlive the loop below. If the resize fails,
      // the view stays empty and the masks render as if there were no image.
      work_image = resized;
    }
  }

  // Rounded up, so five masks take two images; channels without a mask stay 0.
  std::vector<std::vector<std::uint8_t>> packed((masks.size() + 3) / 4,
                                                std::vector<std::uint8_t>(n * 4, 0));
  for (std::size_t k = 0; k < masks.size(); ++k) {
    std::vector<std::uint8_t> plane = rasterize_local_mask(masks[k], work_w, work_h, work_image);
    if (!same) {
      auto up = imaging::resize_plane8(plane, work_w, work_h, width, height,
                                       imaging::ResizeFilter::Triangle);
      // A failed enlargement gives a plane of zeros, so the mask keeps its channel and later masks
      // keep theirs.
      plane = up ? std::move(up).value() : std::vector<std::uint8_t>(n, 0);
    }
    std::vector<std::uint8_t>& dst = packed[k / 4];
    // Mask 5 goes to channel 1 of image 1.
    for (std::size_t i = 0; i < n; ++i) dst[4 * i + k % 4] = plane[i];
  }
  return packed;
}

std::vector<std::vector<std::uint8_t>> split_mask_channels(
    const std::vector<std::vector<std::uint8_t>>& packed, std::size_t first, std::size_t end) {
  std::vector<std::vector<std::uint8_t>> out;
  // The first image sets the size of every plane returned; a shorter image leaves the rest of its
  // planes at 0.
  const std::size_t pixels = packed.empty() ? 0 : packed[0].size() / 4;
  for (std::size_t k = first; k < end; ++k) {
    std::vector<std::uint8_t> plane(pixels, 0);
    if (k / 4 < packed.size()) {
      const auto& img = packed[k / 4];
      for (std::size_t i = 0; i < pixels && 4 * i + 3 < img.size(); ++i)
        plane[i] = img[4 * i + k % 4];
    }
    out.push_back(std::move(plane));
  }
  return out;
}

}  // namespace zv::local_masks
