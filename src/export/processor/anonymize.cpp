// Eye anonymisation: each region is replaced by a copy of itself shrunk to a few cells across
// and enlarged again, faded into the photo over the outer 6 % of each side.
#include <algorithm>
#include <cmath>

#include "retouch.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/imaging/resample.h"

namespace zv::export_processor {

namespace {

// Converting a double outside the integer's range is undefined, so the value is first held within
// 9.0e18, a little below 2^63. NaN would pass through the clamp and is caught before it.
std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  return std::int64_t(std::clamp(v, -9.0e18, 9.0e18));
}

// An S-shaped ramp that is flat at both ends, so the fade starts and stops without a visible edge:
// 0.25 gives about 0.16 and 0.5 gives 0.5.
float smooth(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return (3 - 2 * t) * t * t;
}

// f is the position across one side, from 0 to 1. At 0.03 the weight is smooth(0.5) = 0.5; from
// 0.06 to 0.94 it is 1.
float edge_weight(float f) {
  if (f < 0.06f) return smooth(f / 0.06f);
  if (f > 0.94f) return smooth((1 - f) / 0.06f);
  return 1;
}

// The region is rounded outwards to whole pixels and then clipped to the photo; nothing is done if
// no pixel remains. The caller must have checked that rgba holds width * height pixels.
void mask_region(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                 const PixelRegion& r, std::uint32_t cells) {
  const std::int64_t x0 = std::max<std::int64_t>(to_i64(std::floor(double(r.x))), 0);
  const std::int64_t y0 = std::max<std::int64_t>(to_i64(std::floor(double(r.y))), 0);
  const std::int64_t x1 =
      std::min<std::int64_t>(to_i64(std::ceil(double(r.x) + double(r.w))), width);
  const std::int64_t y1 =
      std::min<std::int64_t>(to_i64(std::ceil(double(r.y) + double(r.h))), height);
  if (x0 >= x1 || y0 >= y1) return;
  const auto rw = std::uint32_t(x1 - x0), rh = std::uint32_t(y1 - y0);
  std::vector<std::uint8_t> region(std::size_t(rw) * rh * 4);
  for (std::uint32_t j = 0; j < rh; ++j)
    std::copy_n(&rgba[((std::size_t(y0) + j) * width + std::size_t(x0)) * 4], std::size_t(rw) * 4,
                &region[std::size_t(j) * rw * 4]);
  const std::uint32_t sw = std::max(1u, std::min(cells, rw));
  // The rows follow the region's proportions: 5 cells on 200 x 100 pixels give round(2.5) = 3
  // rows. The count is held between 1 and the region's own height.
  const double sh_d = std::round(double(cells) * rh / rw);
  const std::uint32_t sh = std::max(1u, std::uint32_t(std::min(sh_d, double(rh))));
  auto small = imaging::resize_rgba8(region, rw, rh, sw, sh, imaging::ResizeFilter::Triangle);
  if (!small) return;
  auto coarse = imaging::resize_rgba8(*small, sw, sh, rw, rh, imaging::ResizeFilter::Gaussian);
  if (!coarse) return;
  for (std::uint32_t j = 0; j < rh; ++j) {
    const float wy = edge_weight((float(j) + 0.5f) / float(rh));
    for (std::uint32_t i = 0; i < rw; ++i) {
      // Measured at pixel centres. Both directions are multiplied, so corners fade faster than the
      // middle of a side.
      const float k = edge_weight((float(i) + 0.5f) / float(rw)) * wy;
      if (!(k > 0)) continue;
      std::uint8_t* p = &rgba[((std::size_t(y0) + j) * width + std::size_t(x0) + i) * 4];
      const std::uint8_t* c = &(*coarse)[(std::size_t(j) * rw + i) * 4];
      // Only the three colour channels are blended; alpha stays as it was.
      for (int ch = 0; ch < 3; ++ch)
        p[ch] = std::uint8_t(
            std::clamp(std::round(float(c[ch]) * k + float(p[ch]) * (1 - k)), 0.0f, 255.0f));
    }
  }
}

}  // namespace

// More strength means fewer and so coarser cells: 0 gives 16, 0.5 gives 9 and 1 gives 2. NaN
// counts as 0.
std::uint32_t anonymize_cells(float strength) {
  const float s = std::isnan(strength) ? 0.0f : std::clamp(strength, 0.0f, 1.0f);
  return std::max(std::uint32_t(std::round((1 - s) * 14 + 2)), 2u);
}

void anonymize_eye_regions(std::vector<std::uint8_t>& rgba, std::uint32_t width,
                           std::uint32_t height, const export_records::ExportAnonymize& request) {
  if (width == 0 || height == 0 || rgba.size() / 4 < std::uint64_t(width) * height) return;
  std::vector<PixelRegion> regions;
  const float fw = float(width), fh = float(height);
  // Given regions take the place of detection, even if the list is empty; manual regions are added
  // in both cases. Both are fractions of the photo's size and are scaled to pixels here.
  // Everything is collected before the first mask is drawn, so detection sees the untouched photo.
  if (request.regions) {
    for (const auto& r : *request.regions)
      regions.push_back({r.x * fw, r.y * fh, r.w * fw, r.h * fh});
  } else {
    for (const auto& r : detect_eye_regions(rgba, width, height)) regions.push_back(r);
  }
  for (const auto& r : request.manual_regions)
    regions.push_back({r.x * fw, r.y * fh, r.w * fw, r.h * fh});
  const std::uint32_t cells = anonymize_cells(request.strength);
  for (const auto& r : regions) mask_region(rgba, width, height, r, cells);
}

}  // namespace zv::export_processor
