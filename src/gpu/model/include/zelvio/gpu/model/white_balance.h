// White balance in kelvins: a temperature and a green-magenta tint relative to the as-shot
// temperature, carried as the `wb` value [kelvin, tint, as-shot kelvin].
#pragma once

#include <optional>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu {

struct Rgb {
  double r = 0, g = 0, b = 0;
};

struct WhiteBalance {
  double kelvin = 0;       // 800..14000
  double tint = 0;         // -50..50
  double shot_kelvin = 0;  // 1000..50000 (5000 when out of range)
};

// Gains from the kelvin table, geometric between rows; 14000 K for a NaN.
Rgb kelvin_to_channel_gains(double kelvin);
// Nothing unless the value has three finite numbers first.
std::optional<WhiteBalance> parse_white_balance(const json& wb);

struct PackedWhiteBalance {
  Mat3x3 wb_matrix = Mat3x3::identity();
  float wb_enabled = 0;
};
PackedWhiteBalance pack_white_balance(const json& wb);

// The gains of a valid, non-neutral white balance, smallest 1; nothing otherwise.
std::optional<Rgb> white_balance_gains(const json& wb);

struct KelvinTint {
  double kelvin = 0;
  double tint = 0;
};
// The kelvin and tint that make a linear colour (relative to the as-shot rendering) neutral.
std::optional<KelvinTint> gains_to_kelvin_tint(Rgb color, double shot_kelvin);
// The kelvin and tint equivalent to the older relative sliders.
KelvinTint convert_legacy_wb(double temperature, double tint, double shot_kelvin);

// The reply of both white-balance commands.
struct WhiteBalanceResult {
  double kelvin = 0;  // a multiple of 50
  double tint = 0;    // a whole number
  double shot_kelvin = 0;

  ordered_json to_json() const;
};

inline constexpr const char* kUnusableColor = "Couleur inexploitable pour la balance des blancs";

// The white balance that makes a picked colour (0..255) neutral, given the current one.
Result<WhiteBalanceResult> pick_neutral_wb(double r, double g, double b,
                                           const std::optional<json>& wb,
                                           std::optional<double> temperature,
                                           std::optional<double> tint,
                                           std::optional<double> shot_kelvin);
WhiteBalanceResult wb_from_legacy(double temperature, double tint,
                                  std::optional<double> shot_kelvin);

}  // namespace zv::gpu
