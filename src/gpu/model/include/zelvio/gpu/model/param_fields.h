// The field lists that GlobalAdjustments and MaskAdjustments share, read by both the C++ header
// (zelvio/gpu/model/param_block.h) and the main shader (main_bindings.glsl): each side says how one
// field of each kind is written, so the two structs and the two languages keep one order.
// Plain preprocessor text that both compilers read: no C++ here.
#ifndef ZELVIO_GPU_PARAM_FIELDS_H
#define ZELVIO_GPU_PARAM_FIELDS_H

// The basic adjustments, one float each, at offset 0 of both structs.
#define ZV_GPU_BASIC_ADJUSTMENTS(FLOAT) \
  FLOAT(exposure)                       \
  FLOAT(brightness)                     \
  FLOAT(contrast)                       \
  FLOAT(highlights)                     \
  FLOAT(shadows)                        \
  FLOAT(whites)                         \
  FLOAT(blacks)                         \
  FLOAT(saturation)                     \
  FLOAT(temperature)                    \
  FLOAT(tint)                           \
  FLOAT(vibrance)                       \
  FLOAT(sharpness)                      \
  FLOAT(luma_noise_reduction)           \
  FLOAT(color_noise_reduction)          \
  FLOAT(clarity)                        \
  FLOAT(dehaze)                         \
  FLOAT(structure)

// The three colour grading wheels (ColorGradeSettings, 16-aligned) and their two floats.
#define ZV_GPU_COLOR_GRADING(GRADE, FLOAT) \
  GRADE(color_grading_shadows)             \
  GRADE(color_grading_midtones)            \
  GRADE(color_grading_highlights)          \
  FLOAT(color_grading_blending)            \
  FLOAT(color_grading_balance)

// The eight HSL bands (red, orange, yellow, green, aqua, blue, purple, magenta), the four point
// curves of 16 points and their point counts.
#define ZV_GPU_HSL_AND_CURVES(HSL, CURVE, COUNT) \
  HSL(hsl)                                       \
  CURVE(luma_curve)                              \
  CURVE(red_curve)                               \
  CURVE(green_curve)                             \
  CURVE(blue_curve)                              \
  COUNT(luma_curve_count)                        \
  COUNT(red_curve_count)                         \
  COUNT(green_curve_count)                       \
  COUNT(blue_curve_count)

#endif
