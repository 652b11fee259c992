// The GPU parameter block: AllAdjustments (storage buffer "Adjustments Buffer"), FrameParams
// (uniform buffer "Frame Params Buffer") and HazePlane (storage buffer "Haze Plane Buffer").
//
// The layout is a format shared with the shader to the byte. Every member sits where GLSL
// std430 puts it: a mat3 is three columns of vec4 (48 bytes, 16-aligned), arrays of 16-byte
// structs have a stride of 16, and the shader's own padding is spelled out as `_pad` members,
// which the CPU side leaves at 0. The static_asserts below are the contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvio/gpu/model/param_fields.h"

namespace zv::gpu {

struct Point {
  float x = 0, y = 0;  // 0..255
  float _pad1 = 0, _pad2 = 0;
};

struct HslColor {
  float hue = 0, saturation = 0, luminance = 0;
  float _pad = 0;
};

struct ColorGradeSettings {
  float hue = 0, saturation = 0, luminance = 0;
  float _pad = 0;
};

struct ColorCalibrationSettings {
  float shadows_tint = 0;
  float red_hue = 0, red_saturation = 0;
  float green_hue = 0, green_saturation = 0;
  float blue_hue = 0, blue_saturation = 0;
  float _pad1 = 0;
};

struct LevelsChannel {
  float in_black = 0, in_gamma = 0, in_white = 0, out_black = 0, out_white = 0;
  float enabled = 0;  // 1.0 on, 0.0 off
  float _pad0 = 0, _pad1 = 0;
};

struct Levels {
  LevelsChannel rgb, red, green, blue;
};

// Column-major; each column is three floats and one of padding.
struct Mat3x3 {
  float m[12] = {};

  static Mat3x3 identity() { return diagonal(1, 1, 1); }
  static Mat3x3 diagonal(float a, float b, float c) {
    Mat3x3 r;
    r.m[0] = a;
    r.m[5] = b;
    r.m[10] = c;
    return r;
  }
  // Element at column `col`, row `row`.
  float at(int col, int row) const { return m[col * 4 + row]; }
};

// How each kind of shared field is written on this side (see param_fields.h).
#define ZV_GPU_FLOAT_FIELD(name) float name = 0;
#define ZV_GPU_GRADE_FIELD(name) ColorGradeSettings name;
#define ZV_GPU_HSL_FIELD(name) HslColor name[8];
#define ZV_GPU_CURVE_FIELD(name) Point name[16];
#define ZV_GPU_COUNT_FIELD(name) std::uint32_t name = 0;

struct GlobalAdjustments {
  ZV_GPU_BASIC_ADJUSTMENTS(ZV_GPU_FLOAT_FIELD)
  float centre = 0;
  float vignette_amount = 0;
  float vignette_midpoint = 0;
  float vignette_roundness = 0;
  float vignette_feather = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  float chromatic_aberration_red_cyan = 0;
  float chromatic_aberration_blue_yellow = 0;
  std::uint32_t show_clipping = 0;
  std::uint32_t is_raw_image = 0;
  std::uint32_t enable_negative_conversion = 0;
  float film_base_r = 0, film_base_g = 0, film_base_b = 0;
  float negative_red_balance = 0, negative_green_balance = 0, negative_blue_balance = 0;
  float _pad_neg1 = 0, _pad_neg2 = 0;
  std::uint32_t has_lut = 0;
  float lut_intensity = 0;
  std::uint32_t tonemapper_mode = 0;
  float _pad_lut2 = 0, _pad_lut3 = 0, _pad_lut4 = 0, _pad_lut5 = 0;
  float wb_enabled = 0;
  float _pad_agx2 = 0, _pad_agx3 = 0;
  Mat3x3 agx_pipe_to_rendering_matrix;
  Mat3x3 agx_rendering_to_pipe_matrix;
  Mat3x3 wb_matrix;
  float _pad_cg1 = 0, _pad_cg2 = 0, _pad_cg3 = 0, _pad_cg4 = 0;
  ZV_GPU_COLOR_GRADING(ZV_GPU_GRADE_FIELD, ZV_GPU_FLOAT_FIELD)
  float _pad2 = 0, _pad3 = 0;
  ColorCalibrationSettings color_calibration;
  Levels levels;
  ZV_GPU_HSL_AND_CURVES(ZV_GPU_HSL_FIELD, ZV_GPU_CURVE_FIELD, ZV_GPU_COUNT_FIELD)
  float curves_mode = 0;  // 0 point curves, 1 curve tables, 2 no curve
  float _pad_end2 = 0, _pad_end3 = 0, _pad_end4 = 0;
};

struct MaskAdjustments {
  ZV_GPU_BASIC_ADJUSTMENTS(ZV_GPU_FLOAT_FIELD)
  // Input-texture pixel to mask raster: u = x * uv_sx + uv_ox, v = y * uv_sy + uv_oy.
  float uv_sx = 0, uv_sy = 0, uv_ox = 0, uv_oy = 0;
  float opacity = 0;  // 0..1
  float _pad_cg2 = 0, _pad_cg3 = 0;
  ZV_GPU_COLOR_GRADING(ZV_GPU_GRADE_FIELD, ZV_GPU_FLOAT_FIELD)
  float _pad5 = 0, _pad6 = 0;
  ZV_GPU_HSL_AND_CURVES(ZV_GPU_HSL_FIELD, ZV_GPU_CURVE_FIELD, ZV_GPU_COUNT_FIELD)
  float _pad_end4 = 0, _pad_end5 = 0, _pad_end6 = 0, _pad_end7 = 0;
};

#undef ZV_GPU_FLOAT_FIELD
#undef ZV_GPU_GRADE_FIELD
#undef ZV_GPU_HSL_FIELD
#undef ZV_GPU_CURVE_FIELD
#undef ZV_GPU_COUNT_FIELD

// Three 64-sample curves (exposure, contrast, brightness) as 48 vec4: float k of the curves is
// component k % 4 of element k / 4, which is plain array order.
struct ToneParams {
  float luts[192] = {};
  float mode = 0;  // 1.0 on
  float exposure_on = 0;
  float contrast_on = 0;
  float brightness_on = 0;
  float saturation = 0;  // factor, 1.0 unchanged
  float _tp0 = 0, _tp1 = 0, _tp2 = 0;
};

// Five 256-entry tables in the order RGB, luma, red, green, blue; entry j is the output on 0..1
// for the input j / 255.
struct CurveLuts {
  float values[1280] = {};
};

struct HazeParams {
  float air = 0;
  float plane_w = 0, plane_h = 0;
  float _hz0 = 0;
  float uv_sx = 0, uv_sy = 0, uv_ox = 0, uv_oy = 0;
};

inline constexpr std::size_t kMaxMasks = 11;

struct AllAdjustments {
  GlobalAdjustments global;
  MaskAdjustments mask_adjustments[kMaxMasks];
  std::uint32_t mask_count = 0;
  std::uint32_t tile_offset_x = 0;
  std::uint32_t tile_offset_y = 0;
  std::uint32_t mask_atlas_cols = 0;
  ToneParams tone;
  CurveLuts curves;
  HazeParams haze;
};

struct FrameParams {
  float virtual_w = 0, virtual_h = 0;
  float origin_x = 0, origin_y = 0;
  std::uint32_t apron_x = 0, apron_y = 0;
  std::uint32_t _fp0 = 0, _fp1 = 0;
};

inline constexpr std::size_t kHazePlaneCells = 4096;  // 64 × 64

struct HazePlane {
  float values[kHazePlaneCells] = {};  // cell (cx, cy) is float cy * plane_w + cx
};

static_assert(sizeof(Point) == 16 && sizeof(HslColor) == 16 && sizeof(ColorGradeSettings) == 16);
static_assert(sizeof(ColorCalibrationSettings) == 32 && sizeof(LevelsChannel) == 32);
static_assert(sizeof(Levels) == 128 && sizeof(Mat3x3) == 48);

static_assert(sizeof(GlobalAdjustments) == 1760);
static_assert(offsetof(GlobalAdjustments, chromatic_aberration_blue_yellow) == 104);
static_assert(offsetof(GlobalAdjustments, show_clipping) == 108);
static_assert(offsetof(GlobalAdjustments, film_base_r) == 120);
static_assert(offsetof(GlobalAdjustments, has_lut) == 152);
static_assert(offsetof(GlobalAdjustments, tonemapper_mode) == 160);
static_assert(offsetof(GlobalAdjustments, wb_enabled) == 180);
static_assert(offsetof(GlobalAdjustments, agx_pipe_to_rendering_matrix) == 192);
static_assert(offsetof(GlobalAdjustments, agx_rendering_to_pipe_matrix) == 240);
static_assert(offsetof(GlobalAdjustments, wb_matrix) == 288);
static_assert(offsetof(GlobalAdjustments, color_grading_shadows) == 352);
static_assert(offsetof(GlobalAdjustments, color_grading_blending) == 400);
static_assert(offsetof(GlobalAdjustments, color_calibration) == 416);
static_assert(offsetof(GlobalAdjustments, levels) == 448);
static_assert(offsetof(GlobalAdjustments, hsl) == 576);
static_assert(offsetof(GlobalAdjustments, luma_curve) == 704);
static_assert(offsetof(GlobalAdjustments, red_curve) == 960);
static_assert(offsetof(GlobalAdjustments, green_curve) == 1216);
static_assert(offsetof(GlobalAdjustments, blue_curve) == 1472);
static_assert(offsetof(GlobalAdjustments, luma_curve_count) == 1728);
static_assert(offsetof(GlobalAdjustments, curves_mode) == 1744);
// mat3 and 16-byte members must keep their std430 alignment.
static_assert(offsetof(GlobalAdjustments, agx_pipe_to_rendering_matrix) % 16 == 0);
static_assert(offsetof(GlobalAdjustments, color_grading_shadows) % 16 == 0);

static_assert(sizeof(MaskAdjustments) == 1344);
static_assert(offsetof(MaskAdjustments, structure) == 64);
static_assert(offsetof(MaskAdjustments, uv_sx) == 68);
static_assert(offsetof(MaskAdjustments, opacity) == 84);
static_assert(offsetof(MaskAdjustments, color_grading_shadows) == 96);
static_assert(offsetof(MaskAdjustments, color_grading_blending) == 144);
static_assert(offsetof(MaskAdjustments, hsl) == 160);
static_assert(offsetof(MaskAdjustments, luma_curve) == 288);
static_assert(offsetof(MaskAdjustments, red_curve) == 544);
static_assert(offsetof(MaskAdjustments, green_curve) == 800);
static_assert(offsetof(MaskAdjustments, blue_curve) == 1056);
static_assert(offsetof(MaskAdjustments, luma_curve_count) == 1312);
static_assert(offsetof(MaskAdjustments, _pad_end4) == 1328);

static_assert(sizeof(ToneParams) == 800 && offsetof(ToneParams, mode) == 768);
static_assert(offsetof(ToneParams, saturation) == 784);
static_assert(sizeof(CurveLuts) == 5120 && sizeof(HazeParams) == 32);

static_assert(sizeof(AllAdjustments) == 22512);
static_assert(offsetof(AllAdjustments, mask_adjustments) == 1760);
static_assert(offsetof(AllAdjustments, mask_count) == 16544);
static_assert(offsetof(AllAdjustments, mask_atlas_cols) == 16556);
static_assert(offsetof(AllAdjustments, tone) == 16560);
static_assert(offsetof(AllAdjustments, curves) == 17360);
static_assert(offsetof(AllAdjustments, haze) == 22480);

static_assert(sizeof(FrameParams) == 32 && offsetof(FrameParams, apron_x) == 16);
static_assert(sizeof(HazePlane) == 16384);

}  // namespace zv::gpu
