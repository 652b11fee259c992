#version 450
// One mip level from the level above: the 2 × 2 box mean of the encoded values, not linearised,
// as an 8-bit resize computes it. The last row or column of an odd side is not read.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D src_level;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst_level;

void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(id, imageSize(dst_level)))) return;
  // Only a side of one texel needs the clamp; both reads then fall on that texel.
  ivec2 last = textureSize(src_level, 0) - 1;
  ivec2 base = 2 * id;
  vec4 sum = texelFetch(src_level, min(base, last), 0) +
             texelFetch(src_level, min(base + ivec2(1, 0), last), 0) +
             texelFetch(src_level, min(base + ivec2(0, 1), last), 0) +
             texelFetch(src_level, min(base + ivec2(1, 1), last), 0);
  imageStore(dst_level, id, sum * 0.25);
}
