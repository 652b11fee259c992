// The tone and colour operators of the global chain, several of which the masks reuse. All take
// and return linear sRGB.

// Cell (x, y) of the haze plane; a plane description larger than the buffer reads 0 beyond it.
float haze_cell(float x, float y, float W) {
  float i = y * W + x;
  return i >= 0.0 && i < float(HAZE_PLANE_CELLS) ? haze_plane.values[int(i)] : 0.0;
}

// Haze removal (a > 0) or addition (a < 0) against the air light, from the haze plane's veil.
vec3 apply_haze(vec3 c, ivec2 p, float a) {
  if (a == 0.0) return c;
  float A = max(adj.haze.air, 0.0001);
  float u = float(p.x) * adj.haze.uv_sx + adj.haze.uv_ox;
  float v = float(p.y) * adj.haze.uv_sy + adj.haze.uv_oy;
  float W = max(adj.haze.plane_w, 1.0), H = max(adj.haze.plane_h, 1.0);
  float fx = clamp(u * W - 0.5, 0.0, W - 1.0);
  float fy = clamp(v * H - 0.5, 0.0, H - 1.0);
  float x0 = trunc(fx), y0 = trunc(fy);
  float x1 = min(x0 + 1.0, W - 1.0), y1 = min(y0 + 1.0, H - 1.0);
  float wx = fx - x0, wy = fy - y0;
  float top = lerp(haze_cell(x0, y0, W), haze_cell(x1, y0, W), wx);
  float bottom = lerp(haze_cell(x0, y1, W), haze_cell(x1, y1, W), wx);
  float q = lerp(top, bottom, wy);
  float veil = clamp(min(q, min3(c) / A), 0.0, 1.0);
  if (a > 0.0) {
    float t = max(1.0 - 0.95 * min(a, 1.0) * veil, 0.12);
    return max((c - A * (1.0 - t)) / t, vec3(0.0));
  }
  if (a < 0.0) {
    float k = min(-a, 1.0) * 0.7 * (0.35 + 0.65 * veil);
    return c + (0.9 * A - c) * k;
  }
  return c;
}

vec3 relative_white_balance(vec3 c, float temperature, float tint) {
  float T = clamp(temperature, -4.0, 4.0);
  float N = clamp(tint, -1.5, 1.5);
  vec3 gains = vec3(1.0 + 0.2 * T, 1.0 + 0.05 * T, 1.0 - 0.2 * T) *
               vec3(1.0 + 0.25 * N, 1.0 - 0.25 * N, 1.0 + 0.25 * N);
  return c * max(gains, vec3(0.05));
}

// Sample k (0 exposure, 1 contrast, 2 brightness) of the tone tables at v.
float tone_lut(int k, float v) {
  float x = clamp(v, 0.0, 1.0) * 63.0;
  int i = clamp(int(trunc(x)), 0, 62);  // clamp() leaves NaN undefined; keep the read in range
  return lerp(adj.tone.luts[64 * k + i], adj.tone.luts[64 * k + i + 1], x - float(i));
}

vec3 tone_block(vec3 c) {
  vec3 e = linear_to_srgb(c);
  if (adj.tone.exposure_on > 0.5) e = vec3(tone_lut(0, e.r), tone_lut(0, e.g), tone_lut(0, e.b));
  if (adj.tone.contrast_on > 0.5) {
    float l = 0.40 * e.r + 0.40 * e.g + 0.20 * e.b;
    float f = tone_lut(1, l);
    const float h = 1.0 / 63.0;
    float slope = (tone_lut(1, l + h) - tone_lut(1, l - h)) / (min(l + h, 1.0) - max(l - h, 0.0));
    float ratio = l > 0.0001 ? f / l : slope;
    float s = 1.0 + 0.50 * (ratio - 1.0) + 0.20 * (slope - 1.0);
    e = clamp(f + s * (e - l), 0.0, 1.0);
  }
  if (adj.tone.brightness_on > 0.5) {
    vec3 F = vec3(tone_lut(2, e.r), tone_lut(2, e.g), tone_lut(2, e.b));
    float m = max3(e), fm = max3(F);
    float ratio = m > 0.0001 ? fm / m : 1.0;
    e = clamp(0.72 * F + 0.28 * e * ratio, 0.0, 1.0);
  }
  vec3 o = srgb_to_linear(e);
  float g = adj.tone.saturation;
  if (abs(g - 1.0) > 0.000001) {
    float y = 0.28 * o.r + 0.648 * o.g + 0.072 * o.b;
    if (g > 1.0) {
      // Already vivid colours get less, and no channel may be pushed past 0 or 1.
      float mx = max3(e), mn = min3(e);
      float sat = mx > 0.0001 ? (mx - mn) / mx : 0.0;
      float pp = clamp((sat - 0.30) / 0.55, 0.0, 1.0);
      g = 1.0 + (g - 1.0) * (1.0 - pp * pp * (3.0 - 2.0 * pp));
      vec3 d = o - y;
      float edge = 1.0e9;
      for (int ch = 0; ch < 3; ++ch) {
        if (d[ch] < -0.000001) {
          edge = min(edge, y / -d[ch]);
        } else if (d[ch] > 0.000001) {
          edge = min(edge, (1.0 - y) / d[ch]);
        }
      }
      g = min(g, 1.0 + 0.6 * (max(edge, 1.0) - 1.0));
    }
    o = max(y + g * (o - y), vec3(0.0));
  }
  return o;
}

vec3 apply_brightness(vec3 c, float b) {
  if (b == 0.0) return c;
  float L = get_luma(c);
  if (abs(L) < 0.00001) return c;
  float scale = exp2(0.05 * b);
  float k = exp2(-0.95 * b * 1.2);
  float a = abs(L);
  float n = trunc(a);
  float r = a - n;
  float shaped = r / (r + (1.0 - r) * k);
  float L2 = sign(L) * (n + shaped) * scale;
  // L2 carries the sign of L, so the ratio is never negative; max() only keeps pow defined.
  return L2 + (c - L) * pow(max(L2 / L, 0.0), 0.8);
}

vec3 contrast_shadows_whites_blacks(vec3 c, float con, float sh, float wh, float bl) {
  if (wh != 0.0) c /= max(1.0 - 0.25 * wh, 0.01);
  if (bl != 0.0) {
    float L = get_luma(max(c, vec3(0.0)));
    float t = L / 0.15;
    if (t < 1.0) {
      float gamma = bl < 0.0 ? 1.0 + 4.0 * (-bl) : 1.0 / (1.0 + 1.5 * bl);
      float curved = pow(clamp(t, 0.0001, 1.0), gamma);
      float feather = smoothstep_exact(0.55, 0.85, t);
      float L2 = lerp(curved * 0.15, L, feather);
      c += L2 - L;
    }
  }
  if (sh != 0.0) {
    float L = get_luma(max(c, vec3(0.0)));
    float t = L / 0.15;
    if (t < 1.0) {
      float lifted = L * exp2(1.5 * sh * (1.0 - t));
      float feather = smoothstep_exact(0.6, 1.0, t);
      float L2 = lerp(lifted, L, feather);
      c += L2 - L;
    }
  }
  if (con != 0.0) {
    vec3 s = max(c, vec3(0.0));
    vec3 p = clamp(pow(s, vec3(1.0 / 2.2)), 0.0, 1.0);
    float k = exp2(1.25 * con);
    vec3 curved;
    for (int ch = 0; ch < 3; ++ch) {
      curved[ch] = p[ch] < 0.5 ? 0.5 * pow(2.0 * p[ch], k)
                               : 1.0 - 0.5 * pow(2.0 * (1.0 - p[ch]), k);
    }
    vec3 result = pow(curved, vec3(2.2));
    // Values above 1.0 keep their own level.
    c = lerp(result, c, smoothstep_exact(1.0, 1.01, s));
  }
  return c;
}

vec3 apply_highlights(vec3 c, float h) {
  if (h == 0.0) return c;
  float L = get_luma(max(c, vec3(0.0)));
  if (L <= 0.60) return c;
  float entry = smoothstep_exact(0.60, 0.75, L);
  float L2 = L;
  if (h < 0.0) {
    float t = (L - 0.60) / 0.40;
    float gamma = 1.0 + 3.5 * (-h);
    float R = 0.60 + pow(clamp(t, 0.0, 1.0), gamma) * 0.40;
    if (L > 1.0) {
      float e = L - 1.0;
      L2 = 1.0 + e / (1.0 + e * 6.0 * (-h));
    } else {
      L2 = R;
    }
  } else if (h > 0.0) {
    L2 = L * exp2(1.5 * h);
  }
  float Lm = lerp(L, L2, entry);
  float desat = smoothstep_exact(0.90, 1.05, Lm);
  return Lm + (c - L) * (1.0 - 0.7 * desat);
}

vec3 color_calibration(vec3 c) {
  ColorCalibrationSettings cc = adj.global.color_calibration;
  // All at zero the stage gives the colour back; most photos never touch it.
  if (cc.red_hue == 0.0 && cc.green_hue == 0.0 && cc.blue_hue == 0.0 &&
      cc.red_saturation == 0.0 && cc.green_saturation == 0.0 && cc.blue_saturation == 0.0 &&
      abs(cc.shadows_tint) <= 0.001)
    return c;
  float hr = cc.red_hue, hg = cc.green_hue, hb = cc.blue_hue;
  vec3 red_spread = vec3(1.0 - abs(hr), max(0.0, hr), max(0.0, -hr));
  vec3 green_spread = vec3(max(0.0, -hg), 1.0 - abs(hg), max(0.0, hg));
  vec3 blue_spread = vec3(max(0.0, hb), max(0.0, -hb), 1.0 - abs(hb));
  c = c.r * red_spread + c.g * green_spread + c.b * blue_spread;

  float L = get_luma(max(c, vec3(0.0)));
  float sum = c.r + c.g + c.b;
  vec3 w = sum > 0.001 ? c / sum : vec3(0.0);
  float amount = w.r * cc.red_saturation + w.g * cc.green_saturation + w.b * cc.blue_saturation;
  c = c + (c - L) * amount;

  float st = cc.shadows_tint;
  if (abs(st) > 0.001) {
    float Ls = get_luma(max(c, vec3(0.0)));
    float mask = 1.0 - smoothstep_exact(0.0, 0.3, Ls);
    c = lerp(c, c * vec3(1.0 + 0.25 * st, 1.0 - 0.25 * st, 1.0 + 0.25 * st), mask);
  }
  return c;
}

const vec2 HSL_RANGES[8] = vec2[8](vec2(358.0, 35.0), vec2(25.0, 45.0), vec2(60.0, 40.0),
                                   vec2(115.0, 90.0), vec2(180.0, 60.0), vec2(225.0, 60.0),
                                   vec2(280.0, 55.0), vec2(330.0, 50.0));

// Band i of the HSL panel of `slot` (-1 the global block).
HslColor hsl_band(int slot, int i) {
  if (slot < 0) return adj.global.hsl[i];
  return adj.mask_adjustments[slot].hsl[i];
}

// Whether every band of the panel is at zero: then the panel's weights do not matter, and its
// eight exp() per pixel are skipped (the rest still runs: it greys very dark colours and
// clamps out-of-gamut ones).
bool hsl_neutral(int slot) {
  for (int i = 0; i < 8; ++i) {
    HslColor band = hsl_band(slot, i);
    if (band.hue != 0.0 || band.saturation != 0.0 || band.luminance != 0.0) return false;
  }
  return true;
}

vec3 hsl_panel(vec3 c, int slot) {
  if (abs(c.r - c.g) < 0.001 && abs(c.g - c.b) < 0.001) return c;
  vec3 hsv = rgb_to_hsv(c);
  float h = hsv.x, s = hsv.y, v = hsv.z;
  float L = get_luma(c);
  float sat_mask = smoothstep_exact(0.05, 0.20, s);
  float lum_weight = smoothstep_exact(0.0, 1.0, s);
  if (sat_mask < 0.001 && lum_weight < 0.001) return c;

  float hue_shift = 0.0, sat_factor = 0.0, lum_factor = 0.0;
  if (stage_on(STAGE_HSL_BANDS) && !hsl_neutral(slot)) {
    float raw[8];
    float total = 0.0;
    for (int i = 0; i < 8; ++i) {
      float dist = abs(h - HSL_RANGES[i].x);
      float d = min(dist, 360.0 - dist);
      float x = d / (HSL_RANGES[i].y / 2.0);
      raw[i] = exp(-1.5 * (x * x));
      total += raw[i];
    }
    for (int i = 0; i < 8; ++i) {
      HslColor band = hsl_band(slot, i);
      float weight = raw[i] / total;
      hue_shift += band.hue * 2.0 * weight * sat_mask;
      sat_factor += band.saturation * weight * sat_mask;
      lum_factor += band.luminance * weight * lum_weight;
    }
  }
  if (s * (1.0 + sat_factor) < 0.0001) return vec3(L * (1.0 + lum_factor));

  float h2 = mod_trunc(h + hue_shift + 360.0, 360.0);
  float s2 = clamp(s * (1.0 + sat_factor), 0.0, 1.0);
  vec3 rgb = hsv_to_rgb(h2, s2, v);
  float target = L * (1.0 + lum_factor);
  float l2 = get_luma(rgb);
  if (l2 < 0.0001) return vec3(max(0.0, target));
  return rgb * target / l2;
}

// Only finite values within [lo, hi] count; anything else is taken as 0.
float sanitised(float v, float lo, float hi) {
  return (!is_nan(v) && v >= lo && v <= hi) ? v : 0.0;
}

vec3 grade_zone(vec3 c, ColorGradeSettings z, float mask, float sat_strength,
                float lum_strength) {
  float sat = sanitised(z.saturation, -1.0, 1.0);
  float lum = sanitised(z.luminance, -1.0, 1.0);
  if (abs(sat) > 0.001) {
    float hue = mod_trunc(mod_trunc(z.hue, 360.0) + 360.0, 360.0);
    if (is_nan(hue)) hue = 0.0;
    vec3 tint = hsv_to_rgb(hue, 1.0, 1.0);
    c = c + (tint - 0.5) * sat * mask * sat_strength;
  }
  return c + lum * mask * lum_strength;
}

vec3 color_grading(vec3 c, ColorGradeSettings sh, ColorGradeSettings mid, ColorGradeSettings hi,
                   float blending_in, float balance_in) {
  float blending = sanitised(blending_in, 0.0, 1.0);
  float balance = sanitised(balance_in, -1.0, 1.0);
  float strongest = max(max(abs(sanitised(sh.saturation, -1.0, 1.0)),
                            abs(sanitised(sh.luminance, -1.0, 1.0))),
                        max(max(abs(sanitised(mid.saturation, -1.0, 1.0)),
                                abs(sanitised(mid.luminance, -1.0, 1.0))),
                            max(abs(sanitised(hi.saturation, -1.0, 1.0)),
                                abs(sanitised(hi.luminance, -1.0, 1.0)))));
  if (!(strongest > 0.000001) || blending <= 0.000001) return c;

  float L = get_luma(max(c, vec3(0.0)));
  float hc = 0.5 - max(0.0, balance) * 0.5;
  float sc = min(0.1 + max(0.0, -balance) * 0.5, hc - 0.01);
  float feather = max(0.001, 0.2 * blending);
  float shadow_mask = 1.0 - smoothstep_exact(sc - feather, sc + feather, L);
  float highlight_mask = smoothstep_exact(hc - feather, hc + feather, L);
  float midtone_mask = max(0.0, 1.0 - shadow_mask - highlight_mask);
  // Shadows, midtones, highlights in turn; one body for the three keeps the shader small.
  [[dont_unroll]] for (int zone = 0; zone < 3; ++zone) {
    ColorGradeSettings z = zone == 0 ? sh : (zone == 1 ? mid : hi);
    float mask = zone == 0 ? shadow_mask : (zone == 1 ? midtone_mask : highlight_mask);
    float sat_strength = zone == 0 ? 0.3 : (zone == 1 ? 0.6 : 0.8);
    float lum_strength = zone == 0 ? 0.5 : (zone == 1 ? 0.8 : 1.0);
    c = grade_zone(c, z, mask, sat_strength, lum_strength);
  }
  return c;
}

vec3 saturation_vibrance(vec3 c, float sigma, float nu) {
  float L = get_luma(c);
  if (sigma != 0.0) c = lerp(vec3(L), c, 1.0 + sigma);
  if (nu == 0.0) return c;
  float mx = max3(c), mn = min3(c);
  if (mx - mn < 0.02) return c;
  float cur = (mx - mn) / max(mx, 0.001);
  float amount = 0.0;
  if (nu > 0.0) {
    float weight = 1.0 - smoothstep_exact(0.4, 0.9, cur);
    float h = rgb_to_hsv(c).x;
    float dist = abs(h - 25.0);
    // Skin hues around 25 degrees get at most 60 % of the boost.
    float skin = smoothstep_exact(35.0, 10.0, min(dist, 360.0 - dist));
    float damping = lerp(1.0, 0.6, skin);
    amount = nu * weight * damping * 3.0;
  } else if (nu < 0.0) {
    amount = nu * (1.0 - smoothstep_exact(0.2, 0.8, cur));
  }
  return lerp(vec3(L), c, 1.0 + amount);
}
