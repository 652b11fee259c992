// The steps of look matching, for its own sources and tests.
#pragma once

#include <array>
#include <functional>

#include "zelvio/gpu/model/param_block.h"
#include "zelvio/look_match/look_match.h"

namespace zv::look_match {

inline constexpr int kFrameW = 240, kFrameH = 160;
using Plane = std::vector<float>;

// Separable Gaussian blur, edges repeated; a copy for sigma below 0.3.
Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma);
// Each channel of an RGB image blurred alike.
LookImage blur_image(const LookImage& img, float sigma);
Plane make_registration_frame(const LookImage& img);
float frame_correlation(const Plane& ref, const Plane& tgt, const AffineWarp& w);
std::optional<std::array<double, 6>> solve_linear6(std::array<std::array<double, 6>, 6> m,
                                                   std::array<double, 6> rhs);
// The ECC refinement of one candidate; nothing when the candidate is dropped.
std::optional<AffineWarp> refine_ecc(const Plane& ref, const Plane& tgt, const Plane& gx,
                                     const Plane& gy, AffineWarp w);
// Kept coarse poses, best first.
std::vector<std::pair<float, AffineWarp>> coarse_search(const Plane& ref, const Plane& tgt);
// The measures and decisions of a chosen warp.
void measure(LookRegistration& r);

float linear_to_srgb(float v);
float lut64(const float* table, float v);
std::array<double, 3> wb_multipliers(double kelvin, double tint, double shot_kelvin);
std::array<float, 3> simulate_sample(std::array<float, 3> c, std::array<float, 3> mult,
                                     const gpu::ToneParams& tone);

struct ColourSamples {
  std::vector<std::array<float, 3>> target_linear;
  std::vector<std::array<float, 3>> reference_lab;
  std::vector<float> weight;
};
struct ObjectiveContext {
  double shot_kelvin = 5000;
  float brightness = 0, saturation = 0;
  unsigned threads = 1;  // chunks of the sum
};
using LookParams = std::array<double, 4>;  // ln kelvin, tint, exposure, contrast
double look_objective(const LookParams& p, const ColourSamples& s, const ObjectiveContext& ctx);
// min(hardware threads, 8), 1 when unknown.
unsigned default_objective_threads();

enum PixelClass : std::uint8_t { Other, Dark, Neutral, Red, Warm, BrightYellow, Highlight };
std::vector<std::uint8_t> classify_pixels(const LookImage& img);
struct ColourSampleLists {
  std::vector<std::array<float, 3>> target, reference;
  std::vector<float> weight;
  std::uint64_t found = 0;  // before thinning
};
ColourSampleLists collect_colour_samples(const LookImage& reference, const LookImage& target,
                                         const LookRegistration& reg);
// Every k-th entry from 0 when there are more than 6000, k = ceil(n / 6000).
void thin_samples(ColourSampleLists& s);

struct NelderMeadResult {
  LookParams point{};
  double value = 0;
};
NelderMeadResult nelder_mead(const std::function<double(const LookParams&)>& f,
                             const LookParams& start, const LookParams& steps, int max_iter);
// Settings rounded: kelvin to 50 within 800..14000, tint and contrast whole, exposure to 0.05.
Settings round_settings(const Settings& s);

}  // namespace zv::look_match
