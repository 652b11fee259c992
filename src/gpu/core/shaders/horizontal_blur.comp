#version 450
#extension GL_GOOGLE_include_directive : require
#include "blur_common.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  ivec2 a = id + ivec2(int(params.tile_offset_x), int(params.tile_offset_y));
  int lane = int(gl_LocalInvocationID.x);
  bool tiled = load_tile(a - ivec2(lane, 0), ivec2(1, 0), lane);
  // The dispatch covers exactly the destination's rows; only columns can overrun.
  if (id.x >= imageSize(output_texture).x) return;
  vec3 c = tiled ? blur_tile(lane) : blur_at(a, ivec2(1, 0));
  imageStore(output_texture, id, vec4(c, 1.0));
}
