#version 450
#extension GL_GOOGLE_include_directive : require
#include "blur_common.glsl"

// An invocation is a run of RUN pixels along a row; a workgroup, 64 runs side by side.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main() {
  ivec2 first = ivec2(int(gl_GlobalInvocationID.x) * RUN, int(gl_GlobalInvocationID.y));
  ivec2 offset = ivec2(int(params.tile_offset_x), int(params.tile_offset_y));
  blur_run(first, first + offset, ivec2(1, 0), imageSize(output_texture), true);
}
