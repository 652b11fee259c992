#version 450
#extension GL_GOOGLE_include_directive : require
#include "blur_common.glsl"

layout(local_size_x = 1, local_size_y = 256, local_size_z = 1) in;

void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (id.y >= imageSize(output_texture).y) return;
  // Reads the destination-sized ping-pong texture, so no tile offset applies.
  imageStore(output_texture, id, vec4(blur_at(id, ivec2(0, 1)), 1.0));
}
