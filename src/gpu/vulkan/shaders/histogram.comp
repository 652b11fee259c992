#version 450
// Counts luma, red, green and blue of a rendered 8-bit image into 4 × 256 bins. Each workgroup
// counts into shared memory first so the global atomics are one per non-empty bin.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D src_texture;
layout(set = 0, binding = 1, std430) buffer Bins { uint bins[1024]; };
layout(set = 0, binding = 2, std140) uniform HistogramParams {
  uint width;
  uint height;
  uint stride;
  uint _pad;
} params;

const vec3 LUMA_COEFF = vec3(0.2126, 0.7152, 0.0722);

shared uint wg_bins[1024];

uint to_bin(float v) { return uint(floor(v * 255.0 + 0.5)); }

void main() {
  uint lid = gl_LocalInvocationIndex;
  for (uint i = 0u; i < 4u; ++i) wg_bins[4u * lid + i] = 0u;
  barrier();

  uvec2 p = gl_GlobalInvocationID.xy * params.stride;
  if (p.x < params.width && p.y < params.height) {
    vec3 c = clamp(texelFetch(src_texture, ivec2(p), 0).rgb, 0.0, 1.0);
    float luma = dot(c, LUMA_COEFF);
    atomicAdd(wg_bins[to_bin(luma)], 1u);
    atomicAdd(wg_bins[256u + to_bin(c.r)], 1u);
    atomicAdd(wg_bins[512u + to_bin(c.g)], 1u);
    atomicAdd(wg_bins[768u + to_bin(c.b)], 1u);
  }
  barrier();

  for (uint i = 0u; i < 4u; ++i) {
    uint n = wg_bins[4u * lid + i];
    if (n != 0u) atomicAdd(bins[4u * lid + i], n);
  }
}
