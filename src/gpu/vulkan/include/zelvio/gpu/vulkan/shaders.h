// The compute shaders of the GPU layer, compiled to SPIR-V when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zv::gpu {

// The SPIR-V words of the shader built from shaders/<name>.comp, or nothing for an unknown name.
std::optional<std::span<const std::uint32_t>> shader_spirv(std::string_view name);

}  // namespace zv::gpu
