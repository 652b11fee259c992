// Owning wrappers of the Vulkan buffers and textures of a processor or a render.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

#include "error_scope.h"
#include "zelvio/gpu/vulkan/gpu_context.h"

namespace zv::gpu::detail {

// A buffer in host-visible, coherent memory, mapped for its whole life.
struct Buffer {
  VkDevice device = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
  const char* label = "";
  ~Buffer();
};

struct Texture {
  VkDevice device = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;  // every mip level
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent3D extent{};
  std::uint32_t mip_levels = 1;
  const char* label = "";
  ~Texture();
};

// Failures land in `scope`; the result is null then.
std::unique_ptr<Buffer> make_buffer(const VulkanHandles& vk, const char* label, VkDeviceSize size,
                                    VkBufferUsageFlags usage, ErrorScope& scope);
std::unique_ptr<Texture> make_texture(const VulkanHandles& vk, const char* label, VkImageType type,
                                      VkFormat format, VkExtent3D extent, VkImageUsageFlags usage,
                                      ErrorScope& scope, std::uint32_t mip_levels = 1);
// A view of one mip level of a 2D texture; the caller destroys it.
VkImageView make_level_view(const Texture& t, std::uint32_t level, ErrorScope& scope);

}  // namespace zv::gpu::detail
