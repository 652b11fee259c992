#version 450
#extension GL_GOOGLE_include_directive : require
#include "blur_common.glsl"

layout(local_size_x = 1, local_size_y = 256, local_size_z = 1) in;

void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  int lane = int(gl_LocalInvocationID.y);
  // Reads the destination-sized ping-pong texture, so no tile offset applies.
  bool tiled = load_tile(id - ivec2(0, lane), ivec2(0, 1), lane);
  if (id.y >= imageSize(output_texture).y) return;
  vec3 c = tiled ? blur_tile(lane) : blur_at(id, ivec2(0, 1));
  imageStore(output_texture, id, vec4(c, 1.0));
}
