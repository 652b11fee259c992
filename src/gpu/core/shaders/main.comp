#version 450
// Placeholder until the image-processing stages land: copies the input.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform texture2D input_texture;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D output_texture;
void main() {
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(id, imageSize(output_texture)))) return;
  imageStore(output_texture, id, clamp(texelFetch(input_texture, id, 0), 0.0, 1.0));
}
