// Shared by the two passes of the edge-aware blur: a Gaussian of σ = radius / 2 whose taps fade
// out as their luma departs from the centre's, so strong edges are not blurred across.
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2D input_texture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D output_texture;
// The Gaussian depends on the radius alone: the host gives it by offset, so no tap pays an
// exp(). Wider radii than the table take exp() per tap.
const int GAUSS_TABLE = 1024;
layout(set = 0, binding = 2, std140) uniform BlurParams {
  uint radius;
  uint tile_offset_x;
  uint tile_offset_y;
  uint _pad;
  vec4 weights[GAUSS_TABLE / 4];
} params;

const float F16_MAX = 65504.0;
const vec3 LUMA_COEFF = vec3(0.2126, 0.7152, 0.0722);

// GLSL leaves smoothstep undefined for e0 >= e1; this one is the formula itself.
float smoothstep_exact(float e0, float e1, float v) {
  float t = clamp((v - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Rounded to the nearest half (ties to even): the first pass reads the 8-bit input, whose
// values the renders have always taken at that precision; the second reads halves, which come
// back as they are.
vec3 read_rgb(ivec2 p) {
  uvec3 b = floatBitsToUint(texelFetch(input_texture, p, 0).rgb);
  vec3 v = uintBitsToFloat((b + 0x0FFFu + ((b >> 13) & 1u)) & ~0x1FFFu);
  return clamp(v, 0.0, F16_MAX);
}

float gauss_of(int o, float sigma) { return exp(-float(o * o) / (2.0 * sigma * sigma)); }

// The blurred colour at `a`, stepping by `step` (one axis), with edges repeating.
vec3 blur_at(ivec2 a, ivec2 step) {
  ivec2 size = textureSize(input_texture, 0);
  int r = int(params.radius);
  float sigma = float(r) / 2.0;
  vec3 c = read_rgb(a);
  float lc = dot(c, LUMA_COEFF);
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (int o = -r; o <= r; ++o) {
    ivec2 q = clamp(a + step * o, ivec2(0), size - 1);
    vec3 s = read_rgb(q);
    float ls = dot(s, LUMA_COEFF);
    int d = abs(o);
    float g = d < GAUSS_TABLE ? params.weights[d >> 2][d & 3] : gauss_of(o, sigma);
    float k = 1.0 - smoothstep_exact(0.25, 0.75, abs(lc - ls));
    sum += s * g * k;
    weight += g * k;
  }
  return weight > 0.0001 ? sum / weight : c;
}

// The pass's invocations lie along the blurred axis, TILE to a workgroup. The texels their taps
// read are loaded once into shared memory with their luma (the software device pays dearly
// for every texel fetch); a radius whose reach does not fit takes blur_at instead.
const int TILE = 256;
const int MAX_REACH = 382;  // (16352 bytes / 16 - TILE) / 2
shared vec4 line_texels[TILE + 2 * MAX_REACH];

// `first` is the centre of the workgroup's first invocation. Every invocation calls this (the
// radius is the same for all, so all take the same branch) before any of them returns.
bool load_tile(ivec2 first, ivec2 step, int lane) {
  int r = int(params.radius);
  if (r > MAX_REACH) return false;
  ivec2 size = textureSize(input_texture, 0);
  for (int t = lane; t < TILE + 2 * r; t += TILE) {
    vec3 s = read_rgb(clamp(first + step * (t - r), ivec2(0), size - 1));
    line_texels[t] = vec4(s, dot(s, LUMA_COEFF));
  }
  barrier();
  return true;
}

// blur_at for the invocation `lane` of the workgroup, from the loaded texels.
vec3 blur_tile(int lane) {
  int r = int(params.radius);
  vec4 c = line_texels[lane + r];
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (int o = -r; o <= r; ++o) {
    vec4 s = line_texels[lane + r + o];
    int d = abs(o);
    float g = params.weights[d >> 2][d & 3];
    float k = 1.0 - smoothstep_exact(0.25, 0.75, abs(c.w - s.w));
    sum += s.rgb * g * k;
    weight += g * k;
  }
  return weight > 0.0001 ? sum / weight : c.rgb;
}
