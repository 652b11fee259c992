// Local mask coverage, and the display-referred finishing: levels, curves, grain and vignette.

// Coverage of mask slot i at the read coordinate p, times its opacity.
float mask_influence(int i, ivec2 p) {
  vec2 uv = vec2(float(p.x) * adj.mask_adjustments[i].uv_sx + adj.mask_adjustments[i].uv_ox,
                 float(p.y) * adj.mask_adjustments[i].uv_sy + adj.mask_adjustments[i].uv_oy);
  float v = 0.0;
  switch (i) {
    case 0: v = textureLod(sampler2D(mask0, mask_sampler), uv, 0.0).r; break;
    case 1: v = textureLod(sampler2D(mask1, mask_sampler), uv, 0.0).r; break;
    case 2: v = textureLod(sampler2D(mask2, mask_sampler), uv, 0.0).r; break;
    case 3: v = textureLod(sampler2D(mask3, mask_sampler), uv, 0.0).r; break;
    case 4: v = textureLod(sampler2D(mask4, mask_sampler), uv, 0.0).r; break;
    case 5: v = textureLod(sampler2D(mask5, mask_sampler), uv, 0.0).r; break;
    case 6: v = textureLod(sampler2D(mask6, mask_sampler), uv, 0.0).r; break;
    case 7: v = textureLod(sampler2D(mask7, mask_sampler), uv, 0.0).r; break;
    case 8: v = textureLod(sampler2D(mask8, mask_sampler), uv, 0.0).r; break;
    case 9: v = textureLod(sampler2D(mask9, mask_sampler), uv, 0.0).r; break;
    default: v = textureLod(sampler2D(mask10, mask_sampler), uv, 0.0).r; break;
  }
  return v * adj.mask_adjustments[i].opacity;
}

int active_mask_count() { return int(min(adj.mask_count, uint(MAX_MASKS))); }

float apply_level(LevelsChannel ch, float v) {
  float range = max(ch.in_white - ch.in_black, 0.000001);
  float t = clamp((v - ch.in_black) / range, 0.0, 1.0);
  float gamma = max(ch.in_gamma, 0.001);
  return clamp(ch.out_black + (ch.out_white - ch.out_black) * pow(t, 1.0 / gamma), 0.0, 1.0);
}

vec3 apply_levels(vec3 c) {
  bool rgb_on = adj.global.levels_rgb.enabled >= 0.5;
  bool red_on = adj.global.levels_red.enabled >= 0.5;
  bool green_on = adj.global.levels_green.enabled >= 0.5;
  bool blue_on = adj.global.levels_blue.enabled >= 0.5;
  if (rgb_on) {
    LevelsChannel ch = adj.global.levels_rgb;
    c = vec3(apply_level(ch, c.r), apply_level(ch, c.g), apply_level(ch, c.b));
  }
  if (red_on) c.r = apply_level(adj.global.levels_red, c.r);
  if (green_on) c.g = apply_level(adj.global.levels_green, c.g);
  if (blue_on) c.b = apply_level(adj.global.levels_blue, c.b);
  return c;
}

// Table k of the curve tables (0 RGB, 1 luma, 2 red, 3 green, 4 blue) at v.
float curve_lut(int k, float v) {
  float x = clamp(v, 0.0, 1.0) * 255.0;
  int i = clamp(int(trunc(x)), 0, 254);  // as in tone_lut: in range even for NaN
  return lerp(adj.curve_luts[256 * k + i], adj.curve_luts[256 * k + i + 1], x - float(i));
}

vec3 fixed_curves(vec3 c) {
  c = vec3(curve_lut(2, c.r), curve_lut(3, c.g), curve_lut(4, c.b));
  float l = 0.30 * c.r + 0.58 * c.g + 0.12 * c.b;
  float f = curve_lut(1, l);
  // Chroma follows the luma curve, less where the curve lightens.
  float lighten = clamp((1.0 - f) / max(1.0 - l, 0.0001), 0.0, 1.0);
  float k = min(f / max(l, 0.0001) * pow(lighten, 0.65), 4.0);
  c = clamp(f + k * (c - l), 0.0, 1.0);
  return vec3(curve_lut(0, c.r), curve_lut(0, c.g), curve_lut(0, c.b));
}

// Point `i` of curve `curve` (0 luma, 1 red, 2 green, 3 blue) of `slot` (-1 the global block).
vec2 curve_point(int slot, int curve, int i) {
  Point pt;
  if (slot < 0) {
    switch (curve) {
      case 0: pt = adj.global.luma_curve[i]; break;
      case 1: pt = adj.global.red_curve[i]; break;
      case 2: pt = adj.global.green_curve[i]; break;
      default: pt = adj.global.blue_curve[i]; break;
    }
  } else {
    switch (curve) {
      case 0: pt = adj.mask_adjustments[slot].luma_curve[i]; break;
      case 1: pt = adj.mask_adjustments[slot].red_curve[i]; break;
      case 2: pt = adj.mask_adjustments[slot].green_curve[i]; break;
      default: pt = adj.mask_adjustments[slot].blue_curve[i]; break;
    }
  }
  return vec2(pt.x, pt.y);
}

uint curve_count(int slot, int curve) {
  if (slot < 0) {
    switch (curve) {
      case 0: return adj.global.luma_curve_count;
      case 1: return adj.global.red_curve_count;
      case 2: return adj.global.green_curve_count;
      default: return adj.global.blue_curve_count;
    }
  }
  switch (curve) {
    case 0: return adj.mask_adjustments[slot].luma_curve_count;
    case 1: return adj.mask_adjustments[slot].red_curve_count;
    case 2: return adj.mask_adjustments[slot].green_curve_count;
    default: return adj.mask_adjustments[slot].blue_curve_count;
  }
}

bool is_default_curve(int slot, int curve) {
  if (curve_count(slot, curve) != 2u) return false;
  vec2 a = curve_point(slot, curve, 0), b = curve_point(slot, curve, 1);
  return abs(a.x) <= 0.1 && abs(a.y) <= 0.1 && abs(b.x - 255.0) <= 0.1 &&
         abs(b.y - 255.0) <= 0.1;
}

// Monotone cubic Hermite through the points in stored order, on the 0..255 scale.
float eval_point_curve(int slot, int curve, float v) {
  int n = int(min(curve_count(slot, curve), 16u));
  if (n < 2) return v;
  float x = 255.0 * v;
  vec2 first = curve_point(slot, curve, 0), last = curve_point(slot, curve, n - 1);
  if (x <= first.x) return first.y / 255.0;
  if (x >= last.x) return last.y / 255.0;
  for (int i = 0; i < n - 1; ++i) {
    vec2 p1 = curve_point(slot, curve, i);
    vec2 p2 = curve_point(slot, curve, i + 1);
    if (x > p2.x) continue;
    vec2 p0 = curve_point(slot, curve, max(i - 1, 0));
    vec2 p3 = curve_point(slot, curve, min(n - 1, i + 2));
    float before = (p1.y - p0.y) / max(0.001, p1.x - p0.x);
    float current = (p2.y - p1.y) / max(0.001, p2.x - p1.x);
    float after = (p3.y - p2.y) / max(0.001, p3.x - p2.x);
    float m1 = i == 0 ? current : (before * current <= 0.0 ? 0.0 : (before + current) / 2.0);
    float m2 = i + 1 == n - 1 ? current : (current * after <= 0.0 ? 0.0 : (current + after) / 2.0);
    if (current != 0.0) {
      float alpha = m1 / current, beta = m2 / current;
      float r2 = alpha * alpha + beta * beta;
      if (r2 > 9.0) {
        float tau = 3.0 / sqrt(r2);
        m1 *= tau;
        m2 *= tau;
      }
    }
    float d = p2.x - p1.x;
    float y;
    if (d <= 0.0) {
      y = p1.y;
    } else {
      float t = (x - p1.x) / d;
      float t2 = t * t, t3 = t2 * t;
      y = (2.0 * t3 - 3.0 * t2 + 1.0) * p1.y + (t3 - 2.0 * t2 + t) * m1 * d +
          (-2.0 * t3 + 3.0 * t2) * p2.y + (t3 - t2) * m2 * d;
    }
    return clamp(y / 255.0, 0.0, 1.0);
  }
  return last.y / 255.0;
}

vec3 point_curves(vec3 c, int slot) {
  bool luma_default = is_default_curve(slot, 0);
  bool red_default = is_default_curve(slot, 1);
  bool green_default = is_default_curve(slot, 2);
  bool blue_default = is_default_curve(slot, 3);
  if (luma_default && red_default && green_default && blue_default) return c;
  // Either red, green and blue on their own channels plus luma on the luminance, or luma alone
  // on every channel. One evaluation site keeps the shader small enough to compile quickly.
  bool per_channel = !red_default || !green_default || !blue_default;
  int evaluations = per_channel ? 4 : 3;
  vec3 out_c = c;
  float target = 0.0;
  [[dont_unroll]] for (int k = 0; k < evaluations; ++k) {
    int curve = per_channel && k < 3 ? k + 1 : 0;
    float v = k < 3 ? c[min(k, 2)] : get_luma(c);
    float y = eval_point_curve(slot, curve, v);
    if (k < 3) {
      out_c[k] = y;
    } else {
      target = y;
    }
  }
  if (!per_channel) return out_c;
  float lg = get_luma(out_c);
  vec3 result = lg > 0.001 ? out_c * target / lg : vec3(target);
  float mx = max3(result);
  if (mx > 1.0) result /= mx;
  return result;
}

float grain_hash(vec2 s) {
  float a = 127.1 * s.x + 311.7 * s.y;
  float b = 269.5 * s.x + 183.3 * s.y;
  return fract(sin(a + b) * 43758.5453123);
}

float gradient_noise(vec2 q) {
  vec2 i = floor(q);
  vec2 r = q - i;
  vec2 u = r * r * (3.0 - 2.0 * r);
  float n[4];
  const vec2 corners[4] = vec2[4](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
  for (int k = 0; k < 4; ++k) {
    vec2 g = vec2(grain_hash(i + corners[k]), grain_hash(i + corners[k] + 17.0)) * 2.0 - 1.0;
    vec2 o = r - corners[k];
    n[k] = g.x * o.x + g.y * o.y;
  }
  float row0 = lerp(n[0], n[2], u.x);
  float row1 = lerp(n[1], n[3], u.x);
  return lerp(row0, row1, u.y);
}

vec3 apply_grain(vec3 c, vec2 f, float scale) {
  float amount = adj.global.grain_amount * 0.5;
  float frequency = (1.0 / max(adj.global.grain_size, 0.1)) / scale;
  float rho = adj.global.grain_roughness;
  float L = max(0.0, get_luma(c));
  float luma_mask = smoothstep_exact(0.0, 0.15, L) * (1.0 - smoothstep_exact(0.6, 1.0, L));
  vec2 q = f * frequency;
  vec2 q2 = f * frequency * 0.6;
  vec3 fine = vec3(gradient_noise(q), gradient_noise(q + 11.3), gradient_noise(q + 23.7));
  vec3 coarse =
      vec3(gradient_noise(q2 + 35.1), gradient_noise(q2 + 43.9), gradient_noise(q2 + 57.5));
  return c + lerp(fine, coarse, rho) * amount * luma_mask;
}

// sign(x) |x|^e, taken as 0 at x = 0 so that e <= 0 stays defined there.
float signed_pow(float x, float e) { return x == 0.0 ? 0.0 : sign(x) * pow(abs(x), e); }

vec3 apply_vignette(vec3 c, vec2 f) {
  float a = adj.global.vignette_amount;
  float m = adj.global.vignette_midpoint;
  float e = 1.0 - adj.global.vignette_roundness;
  float phi = adj.global.vignette_feather * 0.5;
  float aspect = frame.virtual_h / frame.virtual_w;
  vec2 cc = vec2(f.x / frame.virtual_w - 0.5, f.y / frame.virtual_h - 0.5) * 2.0;
  vec2 shaped = vec2(signed_pow(cc.x, e), signed_pow(cc.y, e));
  float d = length(vec2(shaped.x, shaped.y * aspect)) * 0.5;
  float mask = smoothstep_exact(m - phi, m + phi, d);
  if (a < 0.0) return c * (1.0 + a * mask);
  return lerp(c, vec3(1.0), a * mask);
}

float dither_at(vec2 f) {
  vec2 q = roundEven(f);
  return fract(sin(12.9898 * q.x + 78.233 * q.y) * 43758.5453) - 0.5;
}
