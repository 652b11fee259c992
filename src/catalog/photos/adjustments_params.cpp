/*
 * Reads the adjustment parameters from JSON, given either as an object with named keys or as an
 * array by position. One table drives both forms, so its order is also the array's order, and its
 * first seven entries are required either way. The first value that fails to read ends the parse
 * with its error, and the partly filled result is dropped.
 */
#include "zelvio/catalog/photos/adjustments_params.h"

#include <cmath>
#include <limits>

namespace zv::catalog {

namespace {

constexpr std::size_t kFields = 19;
constexpr std::size_t kRequired = 7;  // photoId up to gamma

// The nearest 32-bit float; beyond the largest one, infinity (a plain cast would be undefined).
float nearest_f32(double d) {
  // This is the midpoint between FLT_MAX and 2^128. A tie there rounds to infinity, hence >=
  // below. NaN fails both comparisons and stays NaN.
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half of its last step
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return float(d);
}

// Null is not a number, so an optional field sent as null is an error, whereas a key left out is
// not.
Status read_f32(const json& v, float& out) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  out = nearest_f32(v.get<double>());
  return {};
}

struct Field {
  const char* key;
  float AdjustmentsParams::*member;  // null for photoId
};

// A new optional field belongs at the end, with kFields raised: an insertion higher up would shift
// array positions and the required range.
constexpr Field kFieldTable[kFields] = {
    {"photoId", nullptr},
    {"brightness", &AdjustmentsParams::brightness},
    {"contrast", &AdjustmentsParams::contrast},
    {"saturation", &AdjustmentsParams::saturation},
    {"highlights", &AdjustmentsParams::highlights},
    {"shadows", &AdjustmentsParams::shadows},
    {"gamma", &AdjustmentsParams::gamma},
    {"temperature", &AdjustmentsParams::temperature},
    {"tint", &AdjustmentsParams::tint},
    {"vibrance", &AdjustmentsParams::vibrance},
    {"exposure", &AdjustmentsParams::exposure},
    {"whitePoint", &AdjustmentsParams::white_point},
    {"blackPoint", &AdjustmentsParams::black_point},
    {"vignetteAmount", &AdjustmentsParams::vignette_amount},
    {"vignetteSize", &AdjustmentsParams::vignette_size},
    {"vignetteRoundness", &AdjustmentsParams::vignette_roundness},
    {"vignetteFeather", &AdjustmentsParams::vignette_feather},
    {"grainAmount", &AdjustmentsParams::grain_amount},
    {"grainSize", &AdjustmentsParams::grain_size},
};

Status read_field(const Field& f, const json& v, AdjustmentsParams& p) {
  if (!f.member) {
    ZV_TRY(p.photo_id, read_value<std::string>(v));
    return {};
  }
  return read_f32(v, p.*f.member);
}

std::string invalid_length(std::size_t n, const std::string& expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

}  // namespace

Result<AdjustmentsParams> AdjustmentsParams::from_json(const json& j) {
  AdjustmentsParams p;
  if (j.is_object()) {
    bool seen[kFields] = {};
    // A key that matches no table entry falls through the inner loop and is ignored.
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < kFields; ++i) {
        if (it.key() != kFieldTable[i].key) continue;
        ZV_TRY_VOID(read_field(kFieldTable[i], it.value(), p));
        seen[i] = true;
        break;
      }
    }
    // Fields after gamma may be missing and keep the value the struct starts with.
    for (std::size_t i = 0; i < kRequired; ++i)
      if (!seen[i]) return fail(missing_field(kFieldTable[i].key));
    return p;
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    // Elements are read before the length is judged, so a three-element array with a bad second
    // element reports the type error, not the length.
    for (std::size_t i = 0; i < kFields && i < n; ++i)
      ZV_TRY_VOID(read_field(kFieldTable[i], j[i], p));
    if (n < kRequired) return fail(invalid_length(n, "struct AdjustmentsParams with 19 elements"));
    if (n > kFields) return fail(invalid_length(n, "fewer elements in array"));
    return p;
  }
  return fail(invalid_type(j, "struct AdjustmentsParams"));
}

}  // namespace zv::catalog
