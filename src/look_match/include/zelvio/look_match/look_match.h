// Look matching: the white balance (kelvin, tint) and the exposure and contrast that make a
// target photo's colours closest to a reference photo's, with a record of how well the two
// could be registered. Pure computation on rendered images; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::look_match {

// RGB on the 0–255 scale, three floats per pixel, row by row; width and height at least 1.
struct LookImage {
  std::uint32_t width = 0, height = 0;
  std::vector<float> rgb;
};

// Maps a point (x, y) of the reference frame to (a x + b y + tx, c x + d y + ty) of the target's.
struct AffineWarp {
  float a = 1, b = 0, tx = 0, c = 0, d = 1, ty = 0;
};

struct LookRegistration {
  AffineWarp warp;
  float correlation = 0, echelle = 0, deformation = 0, decalage = 0, rotation = 0;
  float commun_photo = 0, commun_reference = 0;
  bool coherent = false;
  bool recalage = false;
  bool evaluated = false;
  // The "coherence" record: correlation … communReference, coherent.
  ordered_json coherence_json() const;
};

struct Settings {
  double kelvin = 5000, tint = 0, exposure = 0, contrast = 0;
};

struct LookMatchOutcome {
  std::optional<Settings> settings;  // present with at least 500 samples
  LookRegistration registration;
  double portee = 1.0;
  std::uint64_t samples = 0;
};

// Registers the target on the reference, samples comparable colours and fits the look.
// `threads` is the number of chunks of the objective's sum (0: min(hardware threads, 8)).
LookMatchOutcome match_look(const LookImage& reference, const LookImage& target, double shot_kelvin,
                            float brightness, float saturation, unsigned threads = 0);

LookRegistration register_look(const LookImage& reference, const LookImage& target);

// RGBA bytes as a look image (alpha dropped, a partial last pixel ignored).
LookImage rgba_to_look_image(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                             std::uint32_t height);

}  // namespace zv::look_match
