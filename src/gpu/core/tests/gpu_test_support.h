// Shared by the GPU tests: validation layers on for the whole test program, set before the
// context is first created.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace zv::gpu::testing {

inline const bool kValidationRequested = [] {
  ::setenv("ZELVIO_VK_VALIDATION", "1", 0);  // a caller may turn them off
  return true;
}();

inline bool validation_layer_installed() {
  return std::filesystem::exists(
      "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
}

}  // namespace zv::gpu::testing
