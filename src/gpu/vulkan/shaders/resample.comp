#version 450
// The padded region of a resident source at the output's resolution, into half floats: an exact
// copy of level 0 at 1:1, otherwise Catmull-Rom (B = 0, C = 0.5) on the chosen mip level, whose
// remaining scale lies in [1, 2).
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;
layout(set = 0, binding = 2, std140) uniform ResampleParams {
  float src_x;
  float src_y;
  float scale;
  uint level;
  uint out_w;
  uint out_h;
  uint identity;
  uint _pad;
} p;

// The nearest half-precision value, ties to even. Stored, it is then exact whatever rounding the
// device's float-to-half conversion does (lavapipe truncates), so a 1:1 copy holds the values
// that the full-frame render converts on the CPU.
float nearest_half(float v) {
  float a = abs(v);
  if (a == 0.0 || isinf(a) || isnan(a)) return v;
  int e;
  frexp(a, e);                    // a lies in [2^(e-1), 2^e)
  int k = max(e - 11, -24);       // 11 significant bits; a fixed step below 2^-14
  return sign(v) * ldexp(roundEven(ldexp(a, -k)), k);
}

vec4 catmull_rom_weights(float t) {
  float t2 = t * t;
  float t3 = t2 * t;
  return vec4(-0.5 * t3 + t2 - 0.5 * t,
              1.5 * t3 - 2.5 * t2 + 1.0,
              -1.5 * t3 + 2.0 * t2 + 0.5 * t,
              0.5 * t3 - 0.5 * t2);
}

void main() {
  uvec2 gid = gl_GlobalInvocationID.xy;
  if (gid.x >= p.out_w || gid.y >= p.out_h) return;
  ivec2 id = ivec2(gid);

  if (p.identity == 1u) {
    // int() truncates toward zero; out-of-source reads repeat the edge texels.
    ivec2 q = id + ivec2(int(p.src_x), int(p.src_y));
    q = clamp(q, ivec2(0), textureSize(src, 0) - 1);
    vec4 c = texelFetch(src, q, 0);
    imageStore(dst, id, vec4(nearest_half(c.r), nearest_half(c.g), nearest_half(c.b),
                             nearest_half(c.a)));
    return;
  }

  int level = int(p.level);
  ivec2 last = textureSize(src, level) - 1;
  // Output pixel centres in level-0 coordinates, then in texel units of the level read, whose
  // texel centres lie at (i + 0.5) × 2^level.
  vec2 s0 = vec2(p.src_x, p.src_y) + (vec2(id) + 0.5) * p.scale;
  vec2 sl = s0 * (1.0 / exp2(float(level))) - 0.5;
  vec2 base = floor(sl);
  vec2 f = sl - base;
  vec4 wx = catmull_rom_weights(f.x);
  vec4 wy = catmull_rom_weights(f.y);
  ivec2 b = ivec2(base);

  vec4 acc = vec4(0.0);
  for (int j = 0; j < 4; ++j) {
    int row = clamp(b.y + j - 1, 0, last.y);
    vec4 row_sum = vec4(0.0);
    for (int i = 0; i < 4; ++i) {
      int col = clamp(b.x + i - 1, 0, last.x);
      row_sum += texelFetch(src, ivec2(col, row), level) * wx[i];
    }
    acc += row_sum * wy[j];
  }
  imageStore(dst, id, clamp(acc, 0.0, 1.0));
}
