#version 450
// Placeholder until the mip chain lands.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform texture2D src_level;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst_level;
void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(id, imageSize(dst_level)))) return;
  imageStore(dst_level, id, texelFetch(src_level, id * 2, 0));
}
