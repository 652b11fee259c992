// A CPU evaluation of the full-frame render, written independently of the shader so that the two
// can be compared pixel by pixel. Everything is single precision, operation by operation, so that
// its results track the GPU's to a fraction of an 8-bit step.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu::reference {

struct Vec3 {
  float r = 0, g = 0, b = 0;
};

// RGBA floats, rows top to bottom: the contents of an rgba16float texture.
struct FloatImage {
  std::uint32_t width = 0, height = 0;
  std::vector<float> px;  // 4 per pixel

  const float* at(std::uint32_t x, std::uint32_t y) const {
    return &px[(std::size_t{y} * width + x) * 4];
  }
  float* at(std::uint32_t x, std::uint32_t y) { return &px[(std::size_t{y} * width + x) * 4]; }
};

// An 8-bit mask plane as uploaded to an r8unorm texture.
struct MaskPlane {
  std::vector<std::uint8_t> values;
  std::uint32_t width = 0, height = 0;
};

enum class HalfRounding { NearestEven, TowardZero };
// v as a binary16 value, back in a float.
float round_to_half(float v, HalfRounding mode = HalfRounding::NearestEven);
// The binary16 value next to the binary16 value v, below (dir < 0) or above.
float next_half(float v, int dir);
// byte / 255 in single precision, rounded to half: what the input texture holds.
FloatImage input_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height);

// The edge-aware blur pair, horizontal into a half-float ping-pong image then vertical; each pass
// stores its result in half precision. Vulkan leaves the rounding of a shader's store to a 16-bit
// float image to the device; Mesa's software device truncates, and near black, where local
// contrast amplifies the blur, the difference between the two shows in the 8-bit result.
FloatImage blur_pair(const FloatImage& src, std::uint32_t radius,
                     HalfRounding store = HalfRounding::TowardZero);
// max(⌈base × min(w, h) / 1080⌉, 1).
std::uint32_t blur_radius(float base, std::uint32_t width, std::uint32_t height);

struct NeededBlurs {
  bool sharpness = false, clarity = false, structure = false;
};
NeededBlurs needed_blurs(const AllAdjustments& block, std::uint32_t mask_count);

// The block as the render uploads it: mask count capped by the views given, mask and haze
// coordinate maps of the full frame, and the haze block from the estimate when dehaze is on.
AllAdjustments block_as_rendered(const AllAdjustments& block, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t mask_views,
                                 const HazeEstimate* haze);
HazePlane haze_plane_of(const HazeEstimate& e);

struct RenderInputs {
  const FloatImage* input = nullptr;
  // Null when the blur was not computed; the shader then reads a zero placeholder.
  const FloatImage* sharpness_blur = nullptr;
  const FloatImage* clarity_blur = nullptr;
  const FloatImage* structure_blur = nullptr;
  const AllAdjustments* block = nullptr;  // as uploaded (see block_as_rendered)
  FrameParams frame;
  std::span<const MaskPlane> masks;  // mask i for slot i
  const HazePlane* haze = nullptr;
};

// The main shader's output texel for output pixel (x, y).
std::array<std::uint8_t, 4> reference_pixel(const RenderInputs& in, std::uint32_t x,
                                            std::uint32_t y);

// Everything a full-frame render reads, prepared as the render prepares it: the converted input,
// the blurs it needs, the block as uploaded, the haze plane (estimated from the pixels when none
// is given) and the mask planes.
struct PreparedRender {
  FloatImage input, fine, medium, wide;
  NeededBlurs blurs;
  AllAdjustments block;
  HazePlane haze;
  std::vector<MaskPlane> masks;
  FrameParams frame;

  RenderInputs inputs() const;  // points into this object
};
PreparedRender prepare_render(std::span<const std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height, const AllAdjustments& block,
                              std::span<const MaskPlane> masks, const HazeEstimate* haze);
// Every pixel, RGBA.
std::vector<std::uint8_t> render(const PreparedRender& r);
std::vector<std::uint8_t> reference_render(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const AllAdjustments& block,
                                           std::span<const MaskPlane> masks,
                                           const HazeEstimate* haze);

// Single stages, exposed for their own checks.
float srgb_to_linear(float c);
float linear_to_srgb(float c);
float smoothstep(float e0, float e1, float x);
float point_curve(const Point* points, std::uint32_t count, float v);
Vec3 local_contrast(Vec3 p, Vec3 blurred_srgb, float amount);
Vec3 hsl_panel(Vec3 c, const HslColor* hsl);
Vec3 contrast_shadows_whites_blacks(Vec3 c, float con, float sh, float wh, float bl);
Vec3 highlights(Vec3 c, float h);
Vec3 brightness(Vec3 c, float b);

}  // namespace zv::gpu::reference
