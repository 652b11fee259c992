#version 450
// Placeholder until the resampling lands.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;
void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(id, imageSize(dst)))) return;
  imageStore(dst, id, texelFetch(src, id, 0));
}
