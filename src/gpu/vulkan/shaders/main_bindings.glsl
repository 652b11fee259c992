// The main pass's bindings. The buffer blocks mirror zelvio/gpu/model/param_block.h to the byte: every
// struct there is plain floats (alignment 4 in std430) except the mat3 fields, whose columns are
// vec4-strided, so the std430 offsets land where the C++ static_asserts put them.
#extension GL_EXT_samplerless_texture_functions : require

#include "zelvio/gpu/model/param_fields.h"

struct Point {
  float x, y, _pad1, _pad2;
};

struct HslColor {
  float hue, saturation, luminance, _pad;
};

struct ColorGradeSettings {
  float hue, saturation, luminance, _pad;
};

struct ColorCalibrationSettings {
  float shadows_tint;
  float red_hue, red_saturation;
  float green_hue, green_saturation;
  float blue_hue, blue_saturation;
  float _pad1;
};

struct LevelsChannel {
  float in_black, in_gamma, in_white, out_black, out_white;
  float enabled;
  float _pad0, _pad1;
};

// How each kind of field the two adjustment structs share is written here (see param_fields.h).
#define ZV_GPU_FLOAT_FIELD(name) float name;
#define ZV_GPU_GRADE_FIELD(name) ColorGradeSettings name;
#define ZV_GPU_HSL_FIELD(name) HslColor name[8];
#define ZV_GPU_CURVE_FIELD(name) Point name[16];
#define ZV_GPU_COUNT_FIELD(name) uint name;

struct GlobalAdjustments {
  ZV_GPU_BASIC_ADJUSTMENTS(ZV_GPU_FLOAT_FIELD)  // 0, structure at 64
  float centre;
  float vignette_amount;
  float vignette_midpoint;
  float vignette_roundness;
  float vignette_feather;
  float grain_amount;
  float grain_size;
  float grain_roughness;
  float chromatic_aberration_red_cyan;     // 100
  float chromatic_aberration_blue_yellow;  // 104
  uint show_clipping;                      // 108
  uint is_raw_image;
  uint enable_negative_conversion;
  float film_base_r, film_base_g, film_base_b;  // 120
  float negative_red_balance, negative_green_balance, negative_blue_balance;
  float _pad_neg1, _pad_neg2;
  uint has_lut;                            // 152
  float lut_intensity;
  uint tonemapper_mode;                    // 160
  float _pad_lut2, _pad_lut3, _pad_lut4, _pad_lut5;
  float wb_enabled;                        // 180
  float _pad_agx2, _pad_agx3;
  mat3 agx_pipe_to_rendering_matrix;       // 192
  mat3 agx_rendering_to_pipe_matrix;       // 240
  mat3 wb_matrix;                          // 288
  float _pad_cg1, _pad_cg2, _pad_cg3, _pad_cg4;
  ZV_GPU_COLOR_GRADING(ZV_GPU_GRADE_FIELD, ZV_GPU_FLOAT_FIELD)  // 352, blending at 400
  float _pad2, _pad3;
  ColorCalibrationSettings color_calibration;  // 416
  LevelsChannel levels_rgb;                // 448
  LevelsChannel levels_red;
  LevelsChannel levels_green;
  LevelsChannel levels_blue;
  ZV_GPU_HSL_AND_CURVES(ZV_GPU_HSL_FIELD, ZV_GPU_CURVE_FIELD, ZV_GPU_COUNT_FIELD)  // 576, counts at 1728
  float curves_mode;                       // 1744
  float _pad_end2, _pad_end3, _pad_end4;
};                                         // 1760

struct MaskAdjustments {
  ZV_GPU_BASIC_ADJUSTMENTS(ZV_GPU_FLOAT_FIELD)  // 0, structure at 64
  float uv_sx, uv_sy, uv_ox, uv_oy;        // 68
  float opacity;                           // 84
  float _pad_cg2, _pad_cg3;
  ZV_GPU_COLOR_GRADING(ZV_GPU_GRADE_FIELD, ZV_GPU_FLOAT_FIELD)  // 96, blending at 144
  float _pad5, _pad6;
  ZV_GPU_HSL_AND_CURVES(ZV_GPU_HSL_FIELD, ZV_GPU_CURVE_FIELD, ZV_GPU_COUNT_FIELD)  // 160, counts at 1312
  float _pad_end4, _pad_end5, _pad_end6, _pad_end7;  // 1328
};                                         // 1344

struct ToneParams {
  float luts[192];                         // exposure, contrast, brightness; 64 samples each
  float mode;                              // 768
  float exposure_on;
  float contrast_on;
  float brightness_on;
  float saturation;                        // 784
  float _tp0, _tp1, _tp2;
};                                         // 800

struct HazeParams {
  float air;
  float plane_w, plane_h;
  float _hz0;
  float uv_sx, uv_sy, uv_ox, uv_oy;
};

const int MAX_MASKS = 11;
const int HAZE_PLANE_CELLS = 4096;

layout(set = 0, binding = 0) uniform texture2D input_texture;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D output_texture;
layout(set = 0, binding = 2, std430) readonly buffer Adjustments {
  GlobalAdjustments global;                // 0
  MaskAdjustments mask_adjustments[MAX_MASKS];  // 1760
  uint mask_count;                         // 16544
  uint tile_offset_x;
  uint tile_offset_y;
  uint mask_atlas_cols;
  ToneParams tone;                         // 16560
  float curve_luts[1280];                  // 17360: RGB, luma, red, green, blue
  HazeParams haze;                         // 22480
} adj;
layout(set = 0, binding = 3) uniform texture2D mask0;
layout(set = 0, binding = 4) uniform texture2D mask1;
layout(set = 0, binding = 5) uniform texture2D mask2;
layout(set = 0, binding = 6) uniform texture2D mask3;
layout(set = 0, binding = 7) uniform texture2D mask4;
layout(set = 0, binding = 8) uniform texture2D mask5;
layout(set = 0, binding = 9) uniform texture2D mask6;
layout(set = 0, binding = 10) uniform texture2D mask7;
layout(set = 0, binding = 11) uniform texture2D mask8;
layout(set = 0, binding = 12) uniform texture2D mask9;
layout(set = 0, binding = 13) uniform texture2D mask10;
layout(set = 0, binding = 14) uniform texture3D lut_texture;
layout(set = 0, binding = 15) uniform sampler lut_sampler;
layout(set = 0, binding = 16) uniform texture2D sharpness_blur_texture;
layout(set = 0, binding = 17) uniform texture2D clarity_blur_texture;
layout(set = 0, binding = 18) uniform texture2D structure_blur_texture;
layout(set = 0, binding = 19, std140) uniform FrameParams {
  float virtual_w, virtual_h;
  float origin_x, origin_y;
  uint apron_x, apron_y;
  uint _fp0, _fp1;
} frame;
layout(set = 0, binding = 20) uniform sampler mask_sampler;
layout(set = 0, binding = 21, std430) readonly buffer HazePlane {
  float values[HAZE_PLANE_CELLS];          // cell (cx, cy) at cy * plane_w + cx
} haze_plane;
