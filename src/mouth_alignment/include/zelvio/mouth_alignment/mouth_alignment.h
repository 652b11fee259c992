// Before/after alignment by the mouth: a colour-based mouth and teeth detector, the transform
// between two photos' mouths, and the rendering of an image through an alignment transform.
// Stateless; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/image.h"

namespace zv::mouth_alignment {

// Shift in pixels relative to the image centres, magnification and turn (degrees) applied to
// the after photo: a source point q lands at the output centre + (tx, ty) + scale × R(rotation)
// (q − source centre).
struct AlignmentTransform {
  float tx = 0, ty = 0, scale = 1, rotation = 0;
};

struct MouthDetection {
  bool found = false;
  float center_x = 0, center_y = 0;
  float mouth_width = 0, mouth_height = 0;
  float teeth_width = 0, teeth_height = 0;
  float angle = 0;  // degrees
  float confidence = 0;
};

struct MouthAlignment {
  AlignmentTransform transform;
  float confidence = 0;
};

using Point = std::pair<std::int32_t, std::int32_t>;  // (x, y)

// The largest group of points joined through set mask pixels two pixels apart (offsets −2, 0,
// 2 on each axis), in the order they were reached; the earlier group wins a tie.
std::vector<Point> largest_cluster(const std::vector<std::uint8_t>& mask,
                                   const std::vector<Point>& points, std::uint32_t width,
                                   std::uint32_t height);

MouthDetection detect_mouth(const imaging::RgbImage& image);

// The transform between two detected mouths and the two images' sizes.
MouthAlignment mouth_transform(const MouthDetection& before, std::uint32_t before_w,
                               std::uint32_t before_h, const MouthDetection& after,
                               std::uint32_t after_w, std::uint32_t after_h);

// Decodes both photos, aligns the after photo's mouth onto the before photo's and writes it at
// the before photo's size to `output` (".jpg"/".jpeg": JPEG quality 75 without alpha; ".png":
// PNG with alpha). Without a mouth in either photo, writes the after photo resized to the before
// size and answers the identity with confidence 0.
Result<MouthAlignment> align_by_mouth(const std::filesystem::path& before,
                                      const std::filesystem::path& after,
                                      const std::filesystem::path& output);

// The image rendered through `t` onto a transparent out_w × out_h canvas, bilinear.
imaging::RgbaImage warp_aligned_image(const imaging::RgbaImage& image, const AlignmentTransform& t,
                                      std::uint32_t out_w, std::uint32_t out_h);

imaging::RgbaImage rgb_to_rgba(const imaging::RgbImage& image);

}  // namespace zv::mouth_alignment
