// The haze plane: a coarse grid (at most 64 cells a side) of the image's veil of ambient light,
// estimated on the CPU and read by the dehaze stage of the shader. It can be drawn as a grey
// image and rebuilt from one, so that it follows the photo's crop and rotation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::gpu {

struct HazeEstimate {
  std::vector<float> plane;  // plane_w × plane_h values in 0..1, row by row from the top
  std::uint32_t plane_w = 1;
  std::uint32_t plane_h = 1;
  float air = 1.0f;  // ambient light, linear, at least 0.05
};

// From 8-bit sRGB pixels whose size per pixel is bytes / (width × height), red, green and blue
// first. A degenerate image gives one cell of 0.0 with `air` 1.0.
HazeEstimate estimate_haze_plane(const std::uint8_t* bytes, std::size_t count, std::uint32_t width,
                                 std::uint32_t height);
// A grey, opaque RGBA image of the plane, square-root coded.
std::vector<std::uint8_t> haze_plane_to_image(const HazeEstimate& e, std::uint32_t width,
                                              std::uint32_t height);
// The plane of a grey RGBA image drawn by haze_plane_to_image, with the given `air`.
HazeEstimate haze_plane_from_image(const std::uint8_t* rgba, std::size_t count, std::uint32_t width,
                                   std::uint32_t height, float air);
// exp(-x² / (2σ²)) for x = lo..hi, not normalised; empty when hi < lo.
std::vector<float> gaussian_weights(float sigma, int lo, int hi);

// The grid of an image of width × height pixels.
struct HazeGrid {
  std::uint32_t w = 1, h = 1;
};
HazeGrid haze_grid(std::uint32_t width, std::uint32_t height);

}  // namespace zv::gpu
