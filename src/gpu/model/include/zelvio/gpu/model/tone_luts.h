// The tone part of the parameter block: the `tone` value [exposure, contrast, brightness,
// saturation] turned into three 64-sample curves, on-flags and a saturation factor. The curves
// come from measured tables (tone_tables.cpp), blended between the two keys around a value.
#pragma once

#include <array>
#include <optional>

#include "zelvio/core/json.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu {

// One measured curve: its key and 65 outputs (0..1) at the inputs 0, 4, 8, ..., 252, 255.
struct ToneTable {
  float key;
  float values[65];
};

extern const ToneTable kExposureToneTables[17];    // keys -4, -3.5, ..., 4
extern const ToneTable kContrastToneTables[11];    // keys -50, -40, ..., 50
extern const ToneTable kBrightnessToneTables[11];  // keys -50, -40, ..., 50

struct ToneValues {
  float exposure = 0;    // -4..4 stops
  float contrast = 0;    // -50..50
  float brightness = 0;  // -50..50
  float saturation = 0;  // -100..100
};

// The first four elements of an array, each a finite number, clamped; otherwise nothing.
std::optional<ToneValues> parse_tone_values(const json& value);
// The value reads and one of its four numbers is not 0.
bool tone_values_active(const json& value);
// All zeros (mode 0) when the value does not read.
ToneParams build_tone_luts(const json& value);
// The curve of a family of 11 tables at `x` (clamped to the keys), resampled to 64 samples.
std::array<float, 64> sample_tone_table_family(const ToneTable (&family)[11], float x);

}  // namespace zv::gpu
