#version 450
// The image-processing pass: one invocation per output pixel, from the input texture, its three
// edge-aware blurs, the local masks and the parameter block to one rgba8 texel.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "main_bindings.glsl"
#include "main_stages.glsl"
#include "main_common.glsl"
#include "main_tone.glsl"
#include "main_finish.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// Red and blue sampled radially nearer to (or further from) the frame centre.
vec3 chromatic_aberration(vec3 c, ivec2 p, vec2 f, float a_r, float a_b) {
  vec2 centre = vec2(frame.virtual_w / 2.0, frame.virtual_h / 2.0);
  vec2 d = f - centre;
  if (length(d) == 0.0) return c;
  vec2 to_texture = vec2(p) - f;
  ivec2 pr = ivec2(roundEven(f - d * a_r + to_texture));
  ivec2 pb = ivec2(roundEven(f - d * a_b + to_texture));
  return vec3(fetch_input(pr).r, c.g, fetch_input(pb).b);
}

// Differences are measured in sRGB, where noise has about the same size at every level.
vec3 noise_reduction(vec3 c, vec3 fine, vec3 medium, float luma_amount, float color_amount) {
  vec3 P = linear_to_srgb(c);
  if (color_amount > 0.0) {
    float a = clamp(color_amount, 0.0, 1.0);
    vec3 m_lin = srgb_to_linear(medium);
    vec3 chroma_p = P - get_luma(P);
    vec3 chroma_m = medium - get_luma(medium);
    float t = 0.01 + 0.05 * a;
    float keep = smoothstep_exact(t / 2.0, t, length(chroma_p - chroma_m));
    vec3 B = m_lin * (get_luma(c) / max(get_luma(m_lin), 0.0001));
    c = lerp(c, B, a * (1.0 - keep));
  }
  if (luma_amount > 0.0) {
    float a = clamp(luma_amount, 0.0, 1.0);
    vec3 f_lin = srgb_to_linear(fine);
    float t = 0.01 + 0.04 * a;
    float keep = smoothstep_exact(t / 2.0, t, abs(get_luma(P) - get_luma(fine)));
    vec3 S = c * (get_luma(f_lin) / max(get_luma(c), 0.0001));
    c = lerp(c, S, a * (1.0 - keep));
  }
  return max(c, vec3(0.0));
}

// Detail against a blurred copy, limited to the mid-tones.
vec3 local_contrast(vec3 P, vec3 blurred, float a) {
  if (a == 0.0) return P;
  float l = get_luma(P);
  float m = smoothstep_exact(0.0, 0.1, l) * (1.0 - smoothstep_exact(0.6, 1.0, l));
  if (m < 0.001) return P;
  vec3 b_lin = srgb_to_linear(blurred);
  vec3 Q = P * (get_luma(b_lin) / max(l, 0.0001));
  vec3 R = a < 0.0 ? lerp(P, Q, -a) : P + (P - Q) * a * 1.5;
  return lerp(P, R, m);
}

// The amounts of one adjustment pass: the photo's own (slot -1) or a mask's.
struct PassAmounts {
  float exposure, brightness, contrast, highlights, shadows, whites, blacks;
  float saturation, temperature, tint, vibrance;
  float sharpness, clarity, dehaze, structure;
  ColorGradeSettings grading_shadows, grading_midtones, grading_highlights;
  float grading_blending, grading_balance;
};

PassAmounts pass_amounts(int slot) {
  PassAmounts a;
  if (slot < 0) {
    a.exposure = adj.global.exposure;
    a.brightness = adj.global.brightness;
    a.contrast = adj.global.contrast;
    a.highlights = adj.global.highlights;
    a.shadows = adj.global.shadows;
    a.whites = adj.global.whites;
    a.blacks = adj.global.blacks;
    a.saturation = adj.global.saturation;
    a.temperature = adj.global.temperature;
    a.tint = adj.global.tint;
    a.vibrance = adj.global.vibrance;
    a.sharpness = adj.global.sharpness;
    a.clarity = adj.global.clarity;
    a.dehaze = adj.global.dehaze;
    a.structure = adj.global.structure;
    a.grading_shadows = adj.global.color_grading_shadows;
    a.grading_midtones = adj.global.color_grading_midtones;
    a.grading_highlights = adj.global.color_grading_highlights;
    a.grading_blending = adj.global.color_grading_blending;
    a.grading_balance = adj.global.color_grading_balance;
  } else {
    a.exposure = adj.mask_adjustments[slot].exposure;
    a.brightness = adj.mask_adjustments[slot].brightness;
    a.contrast = adj.mask_adjustments[slot].contrast;
    a.highlights = adj.mask_adjustments[slot].highlights;
    a.shadows = adj.mask_adjustments[slot].shadows;
    a.whites = adj.mask_adjustments[slot].whites;
    a.blacks = adj.mask_adjustments[slot].blacks;
    a.saturation = adj.mask_adjustments[slot].saturation;
    a.temperature = adj.mask_adjustments[slot].temperature;
    a.tint = adj.mask_adjustments[slot].tint;
    a.vibrance = adj.mask_adjustments[slot].vibrance;
    a.sharpness = adj.mask_adjustments[slot].sharpness;
    a.clarity = adj.mask_adjustments[slot].clarity;
    a.dehaze = adj.mask_adjustments[slot].dehaze;
    a.structure = adj.mask_adjustments[slot].structure;
    a.grading_shadows = adj.mask_adjustments[slot].color_grading_shadows;
    a.grading_midtones = adj.mask_adjustments[slot].color_grading_midtones;
    a.grading_highlights = adj.mask_adjustments[slot].color_grading_highlights;
    a.grading_blending = adj.mask_adjustments[slot].color_grading_blending;
    a.grading_balance = adj.mask_adjustments[slot].color_grading_balance;
  }
  return a;
}

// The photo's chain (slot -1) or a mask's. The two share their operators but not their order:
// a mask applies exposure after haze and highlights before contrast, and has no tone block,
// colour calibration or white-balance matrix. Both run through this one body so that the
// operators are compiled once.
vec3 adjustment_pass(vec3 c, int slot, ivec2 p, vec3 fine, vec3 medium, vec3 wide) {
  bool own = slot < 0;
  PassAmounts a = pass_amounts(slot);
  if (stage_on(STAGE_SHARPNESS)) c = local_contrast(c, fine, a.sharpness);
  if (stage_on(STAGE_CLARITY)) c = local_contrast(c, medium, a.clarity);
  if (stage_on(STAGE_STRUCTURE)) c = local_contrast(c, wide, a.structure);
  bool exposure = stage_on(STAGE_EXPOSURE) && a.exposure != 0.0;
  if (own && exposure) c *= exp2(a.exposure);
  if (stage_on(STAGE_HAZE)) c = apply_haze(c, p, a.dehaze);
  if (!own && exposure) c *= exp2(a.exposure);
  if (stage_on(STAGE_WHITE_BALANCE)) {
    if (own && adj.global.wb_enabled > 0.5) {
      c = max(adj.global.wb_matrix * c, vec3(0.0));
    } else {
      c = relative_white_balance(c, a.temperature, a.tint);
    }
  }
  if (stage_on(STAGE_TONE) && own && adj.tone.mode > 0.5) c = tone_block(c);
  if (stage_on(STAGE_BRIGHTNESS)) c = apply_brightness(c, a.brightness);
  if (stage_on(STAGE_HIGHLIGHTS) && !own) c = apply_highlights(c, a.highlights);
  if (stage_on(STAGE_TONE_ZONES))
    c = contrast_shadows_whites_blacks(c, a.contrast, a.shadows, a.whites, a.blacks);
  if (own) {
    if (stage_on(STAGE_HIGHLIGHTS)) c = apply_highlights(c, a.highlights);
    if (stage_on(STAGE_CALIBRATION)) c = color_calibration(c);
  }
  c = hsl_panel(c, slot);
  if (stage_on(STAGE_COLOR_GRADING))
    c = color_grading(c, a.grading_shadows, a.grading_midtones, a.grading_highlights,
                      a.grading_blending, a.grading_balance);
  if (stage_on(STAGE_SATURATION_VIBRANCE)) c = saturation_vibrance(c, a.saturation, a.vibrance);
  return c;
}

void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(id, imageSize(output_texture)))) return;

  float scale = max(0.1, min(frame.virtual_w, frame.virtual_h) / REFERENCE_DIMENSION);
  // Reads use p (input texture, apron included); position-dependent effects use f (virtual
  // frame), so a region shows exactly what the full frame has at that place.
  ivec2 p = id + ivec2(int(adj.tile_offset_x + frame.apron_x),
                       int(adj.tile_offset_y + frame.apron_y));
  vec2 f = vec2(id) + vec2(frame.origin_x, frame.origin_y);

  vec4 source = fetch_input(p);
  vec3 colour = source.rgb;
  float a_r = adj.global.chromatic_aberration_red_cyan;
  float a_b = adj.global.chromatic_aberration_blue_yellow;
  if (stage_on(STAGE_CHROMATIC_ABERRATION) && (abs(a_r) > 0.000001 || abs(a_b) > 0.000001)) {
    colour = chromatic_aberration(colour, p, f, a_r, a_b);
  }
  colour = srgb_to_linear(colour);

  vec3 fine = fetch_clamped(sharpness_blur_texture, p).rgb;
  vec3 medium = fetch_clamped(clarity_blur_texture, p).rgb;
  vec3 wide = fetch_clamped(structure_blur_texture, p).rgb;

  colour = stage_on(STAGE_NOISE_REDUCTION)
               ? noise_reduction(colour, fine, medium, adj.global.luma_noise_reduction,
                                 adj.global.color_noise_reduction)
               : max(colour, vec3(0.0));

  // Slot -1 is the photo's own chain; each mask then blends its pass over the result so far.
  // Without masks the photo's chain stands alone, its mask-only branches compiled out.
  int masks = active_mask_count();
  float influence[MAX_MASKS];
  if (stage_on(STAGE_MASKS)) {
    [[dont_unroll]] for (int slot = -1; slot < masks; ++slot) {
      float w = 1.0;
      if (slot >= 0) {
        w = mask_influence(slot, p);
        influence[slot] = w;
        if (w <= 0.001) continue;
      }
      vec3 c = adjustment_pass(colour, slot, p, fine, medium, wide);
      colour = slot < 0 ? c : lerp(colour, c, w);
    }
  } else {
    colour = adjustment_pass(colour, -1, p, fine, medium, wide);
  }

  colour = linear_to_srgb(colour);
  if (stage_on(STAGE_LEVELS)) colour = apply_levels(colour);
  float curves_mode = adj.global.curves_mode;
  bool use_tables = !(curves_mode > 1.5) && curves_mode > 0.5;
  bool global_points =
      stage_on(STAGE_POINT_CURVES) && !(curves_mode > 1.5) && !(curves_mode > 0.5);
  if (stage_on(STAGE_FIXED_CURVES) && use_tables) colour = fixed_curves(colour);
  if (stage_on(STAGE_MASKS)) {
    [[dont_unroll]] for (int slot = -1; slot < masks; ++slot) {
      float w = 1.0;
      if (slot < 0) {
        if (!global_points) continue;
      } else {
        w = influence[slot];
        if (w <= 0.001) continue;
      }
      vec3 c = point_curves(colour, slot);
      colour = slot < 0 ? c : lerp(colour, c, w);
    }
  } else if (global_points) {
    colour = point_curves(colour, -1);
  }

  if (stage_on(STAGE_GRAIN) && adj.global.grain_amount > 0.0)
    colour = apply_grain(colour, f, scale);
  if (stage_on(STAGE_VIGNETTE) && adj.global.vignette_amount != 0.0)
    colour = apply_vignette(colour, f);

  colour += dither_at(f) * (1.0 / 255.0);
  imageStore(output_texture, id, vec4(clamp(colour, 0.0, 1.0), source.a));
}
