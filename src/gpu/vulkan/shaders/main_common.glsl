// Colour conversions and the few operators whose GLSL built-ins differ from the pipeline's math.

const vec3 LUMA_COEFF = vec3(0.2126, 0.7152, 0.0722);
const float REFERENCE_DIMENSION = 1080.0;

float get_luma(vec3 c) { return LUMA_COEFF.r * c.r + LUMA_COEFF.g * c.g + LUMA_COEFF.b * c.b; }

float max3(vec3 c) { return max(c.r, max(c.g, c.b)); }
float min3(vec3 c) { return min(c.r, min(c.g, c.b)); }

// Tested on the bits: a driver may fold x != x away under relaxed float rules.
bool is_nan(float v) { return (floatBitsToUint(v) & 0x7fffffffu) > 0x7f800000u; }

// a + (b - a) t; GLSL's mix is a (1 - t) + b t, which rounds differently.
float lerp(float a, float b, float t) { return a + (b - a) * t; }
vec3 lerp(vec3 a, vec3 b, float t) { return a + (b - a) * t; }
vec3 lerp(vec3 a, vec3 b, vec3 t) { return a + (b - a) * t; }

// Truncating remainder, keeping the sign of x; GLSL's mod floors.
float mod_trunc(float x, float y) { return x - y * trunc(x / y); }

// GLSL leaves smoothstep undefined for e0 >= e1; falling edges (e0 > e1) are used on purpose.
float smoothstep_exact(float e0, float e1, float x) {
  float u = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return u * u * (3.0 - 2.0 * u);
}
vec3 smoothstep_exact(float e0, float e1, vec3 x) {
  return vec3(smoothstep_exact(e0, e1, x.r), smoothstep_exact(e0, e1, x.g),
              smoothstep_exact(e0, e1, x.b));
}

float srgb_to_linear(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
vec3 srgb_to_linear(vec3 c) {
  return vec3(srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b));
}

float linear_to_srgb(float c) {
  c = clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}
vec3 linear_to_srgb(vec3 c) {
  return vec3(linear_to_srgb(c.r), linear_to_srgb(c.g), linear_to_srgb(c.b));
}

vec3 rgb_to_hsv(vec3 c) {
  float mx = max3(c), mn = min3(c);
  float delta = mx - mn;
  float h = 0.0;
  if (delta > 0.0) {
    if (mx == c.r) {
      h = 60.0 * mod_trunc((c.g - c.b) / delta, 6.0);
    } else if (mx == c.g) {
      h = 60.0 * ((c.b - c.r) / delta + 2.0);
    } else {
      h = 60.0 * ((c.r - c.g) / delta + 4.0);
    }
    if (h < 0.0) h += 360.0;
  }
  float s = mx > 0.0 ? delta / mx : 0.0;
  return vec3(h, s, mx);
}

vec3 hsv_to_rgb(float h, float s, float v) {
  float C = v * s;
  float X = C * (1.0 - abs(mod_trunc(h / 60.0, 2.0) - 1.0));
  float m = v - C;
  vec3 rgb;
  if (h < 60.0) {
    rgb = vec3(C, X, 0.0);
  } else if (h < 120.0) {
    rgb = vec3(X, C, 0.0);
  } else if (h < 180.0) {
    rgb = vec3(0.0, C, X);
  } else if (h < 240.0) {
    rgb = vec3(0.0, X, C);
  } else if (h < 300.0) {
    rgb = vec3(X, 0.0, C);
  } else {
    rgb = vec3(C, 0.0, X);
  }
  return rgb + m;
}

// Clamped texel read: the blur bindings may hold a 1×1 placeholder, and out-of-range fetches are
// undefined in Vulkan.
vec4 fetch_clamped(texture2D t, ivec2 q) {
  return texelFetch(t, clamp(q, ivec2(0), textureSize(t, 0) - 1), 0);
}

// The input's 8-bit values rounded to the nearest half (ties to even), as the renders have
// always read them: the device's own conversion may round otherwise. Halves come back as they
// are.
vec4 nearest_half(vec4 v) {
  uvec4 b = floatBitsToUint(v);
  return uintBitsToFloat((b + 0x0FFFu + ((b >> 13) & 1u)) & ~0x1FFFu);
}
vec4 fetch_input(ivec2 q) { return nearest_half(fetch_clamped(input_texture, q)); }
