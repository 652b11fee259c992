// Shared by the two passes of the edge-aware blur: a Gaussian of σ = radius / 2 whose taps fade
// out as their luma departs from the centre's, so strong edges are not blurred across.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_control_flow_attributes : require

layout(set = 0, binding = 0) uniform texture2D input_texture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D output_texture;
// The Gaussian depends on the radius alone: the host gives it by offset, so no tap pays an
// exp(). Wider radii than the table take exp() per offset.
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

// Outputs one invocation computes, consecutive along the blurred axis. Each texel it reads
// serves all of them, and so does each weight: the software device pays for every fetch and
// every indexed read far more than for the arithmetic of a tap.
const int RUN = 8;

// GLSL leaves smoothstep undefined for e0 >= e1; this one is the formula itself.
float smoothstep_exact(float e0, float e1, float v) {
  float t = clamp((v - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// The texel's colour with its luma in w; edges repeat. The first pass reads the 8-bit input,
// whose values the renders have always taken rounded to the nearest half (ties to even); the
// second reads halves, which that rounding would give back as they are.
vec4 read_texel(ivec2 p, ivec2 size, bool round_to_half) {
  vec3 v = texelFetch(input_texture, clamp(p, ivec2(0), size - 1), 0).rgb;
  if (round_to_half) {
    uvec3 b = floatBitsToUint(v);
    v = uintBitsToFloat((b + 0x0FFFu + ((b >> 13) & 1u)) & ~0x1FFFu);
  }
  v = clamp(v, 0.0, F16_MAX);
  return vec4(v, dot(v, LUMA_COEFF));
}

float gauss_weight(int o, int r) {
  int d = abs(o);
  if (d < GAUSS_TABLE) return params.weights[d >> 2][d & 3];
  float sigma = float(r) / 2.0;
  return exp(-float(o * o) / (2.0 * sigma * sigma));
}

// The blurred colours of the RUN positions first + step * k, read from first_read + step * k
// (the same place in the source, offset by the tile), stored where they fall inside `bounds`.
// Offsets go from -r to r for every output, so each sum is taken in the order of a single tap
// loop. `window` holds the texels at offset o of every output: it slides by one texel a step.
void blur_run(ivec2 first, ivec2 first_read, ivec2 step, ivec2 bounds, bool round_to_half) {
  ivec2 size = textureSize(input_texture, 0);
  int r = int(params.radius);
  vec4 centre[RUN], window[RUN];
  vec3 sum[RUN];
  float weight[RUN];
  [[unroll]] for (int k = 0; k < RUN; ++k) {
    centre[k] = read_texel(first_read + step * k, size, round_to_half);
    window[k] = read_texel(first_read + step * (k - r), size, round_to_half);
    sum[k] = vec3(0.0);
    weight[k] = 0.0;
  }
  for (int o = -r; o <= r; ++o) {
    float g = gauss_weight(o, r);
    [[unroll]] for (int k = 0; k < RUN; ++k) {
      vec4 s = window[k];
      float w = 1.0 - smoothstep_exact(0.25, 0.75, abs(centre[k].w - s.w));
      sum[k] += s.rgb * g * w;
      weight[k] += g * w;
    }
    [[unroll]] for (int k = 0; k + 1 < RUN; ++k) window[k] = window[k + 1];
    window[RUN - 1] = read_texel(first_read + step * (RUN + o), size, round_to_half);
  }
  [[unroll]] for (int k = 0; k < RUN; ++k) {
    ivec2 p = first + step * k;
    if (all(lessThan(p, bounds))) {
      vec3 c = weight[k] > 0.0001 ? sum[k] / weight[k] : centre[k].rgb;
      imageStore(output_texture, p, vec4(c, 1.0));
    }
  }
}
