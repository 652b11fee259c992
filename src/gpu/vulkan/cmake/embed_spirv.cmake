# Writes OUTPUT, a C++ source holding each SPIR-V file of SPV_FILES as 32-bit words, keyed by
# the file's base name. Run at build time after the shaders are compiled.
set(body "")
set(table "")
foreach(spv IN LISTS SPV_FILES)
  get_filename_component(name "${spv}" NAME_WE)
  file(READ "${spv}" hex HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
  string(REGEX REPLACE "(([^,]*,){8})" "\\1\n    " words "${words}")
  string(APPEND body "const std::uint32_t k_${name}[] = {\n    ${words}\n};\n")
  string(APPEND table "    {\"${name}\", std::span<const std::uint32_t>(k_${name})},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time by src/gpu/vulkan/cmake/embed_spirv.cmake from src/gpu/vulkan/shaders; do not edit.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include \"zelvio/gpu/vulkan/shaders.h\"

namespace zv::gpu {
namespace {
${body}
const std::pair<std::string_view, std::span<const std::uint32_t>> k_shaders[] = {
${table}};
}  // namespace

std::optional<std::span<const std::uint32_t>> shader_spirv(std::string_view name) {
  for (const auto& [n, words] : k_shaders)
    if (n == name) return words;
  return std::nullopt;
}

}  // namespace zv::gpu
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
