#version 450
#extension GL_GOOGLE_include_directive : require
#include "blur_common.glsl"

// An invocation is a run of RUN pixels down a column; a workgroup, 64 neighbouring columns, so
// their reads at each step lie side by side in a row.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main() {
  ivec2 first = ivec2(int(gl_GlobalInvocationID.x), int(gl_GlobalInvocationID.y) * RUN);
  // Reads the destination-sized ping-pong texture, so no tile offset applies.
  blur_run(first, first, ivec2(0, 1), imageSize(output_texture), false);
}
