/*
 * Creates and destroys Vulkan buffers and textures, each with a memory allocation of its own. The
 * two make functions work in a fixed order: create the object, query its requirements, allocate,
 * bind, then map the buffer or create the image view. Every step is checked through the caller's
 * error scope. When one fails, the function returns null and the destructor of the half-built
 * wrapper releases what the earlier steps created.
 */
#include "vk_resources.h"

#include <cstdlib>
#include <string>

namespace zv::gpu::detail {
namespace {

// Returns the lowest type index that is set in the mask and has all wanted properties. With bits
// 0b1010, types 1 and 3 are considered; if type 1 is host-visible but not coherent and both are
// wanted, the result is 3.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& mem,
                                         std::uint32_t bits, VkMemoryPropertyFlags want) {
  for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & want) == want) return i;
  return std::nullopt;
}

// ZELVIO_GPU_TEST_MEMORY_LIMIT (bytes): tests make larger allocations fail as out of memory.
bool over_test_memory_limit(VkDeviceSize size) {
  // Read on each call, so a test can change the limit between allocations.
  const char* limit = std::getenv("ZELVIO_GPU_TEST_MEMORY_LIMIT");
  if (!limit || !*limit) return false;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(limit, &end, 10);
  // Text after the digits turns the limit off: "100k" stops at the k and limits nothing. A size
  // equal to the limit passes; with 1000, the first size to fail is 1001.
  return *end == '\0' && size > bytes;
}

bool allocate(const VulkanHandles& vk, const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
              VkDeviceMemory* out, const std::string& what, ErrorScope& scope) {
  // The size tested is the one Vulkan requires, which can be larger than the size the caller asked
  // for. This failure and a missing memory type are reported like a real out-of-memory result.
  if (over_test_memory_limit(req.size))
    return scope.check(VK_ERROR_OUT_OF_DEVICE_MEMORY, what.c_str());
  auto type = memory_type(vk.memory, req.memoryTypeBits, want);
  if (!type) return scope.check(VK_ERROR_OUT_OF_DEVICE_MEMORY, what.c_str());
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  return scope.check(vkAllocateMemory(vk.device, &ai, nullptr, out), what.c_str());
}

}  // namespace

// Null handles are skipped, so a partly built buffer can be destroyed. Nothing here waits for the
// GPU, so its work with the buffer must have finished.
Buffer::~Buffer() {
  if (buffer) vkDestroyBuffer(device, buffer, nullptr);
  if (memory) vkFreeMemory(device, memory, nullptr);  // unmaps too
}

// Released in reverse order of creation: the view refers to the image, and the image is bound to
// the memory. A default-constructed texture makes no Vulkan call here.
Texture::~Texture() {
  if (view) vkDestroyImageView(device, view, nullptr);
  if (image) vkDestroyImage(device, image, nullptr);
  if (memory) vkFreeMemory(device, memory, nullptr);
}

std::unique_ptr<Buffer> make_buffer(const VulkanHandles& vk, const char* label, VkDeviceSize size,
                                    VkBufferUsageFlags usage, ErrorScope& scope) {
  auto b = std::make_unique<Buffer>();
  b->device = vk.device;
  b->size = size;
  // Stores the pointer, not the text, so the string must outlive the buffer. It must not be null,
  // as it is also appended to the name used in errors.
  b->label = label;
  const std::string what = std::string("\"") + label + "\"";
  VkBufferCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  ci.size = size;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!scope.check(vkCreateBuffer(vk.device, &ci, nullptr, &b->buffer), what.c_str()))
    return nullptr;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(vk.device, b->buffer, &req);
  // Coherent memory lets writes through the mapping reach the device without explicit flushes.
  if (!allocate(vk, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                &b->memory, what, scope))
    return nullptr;
  if (!scope.check(vkBindBufferMemory(vk.device, b->buffer, b->memory, 0), what.c_str()))
    return nullptr;
  // The mapping is kept until the memory is freed, so users of the buffer need no map call of
  // their own.
  if (!scope.check(vkMapMemory(vk.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped),
                   what.c_str()))
    return nullptr;
  return b;
}

std::unique_ptr<Texture> make_texture(const VulkanHandles& vk, const char* label, VkImageType type,
                                      VkFormat format, VkExtent3D extent, VkImageUsageFlags usage,
                                      ErrorScope& scope, std::uint32_t mip_levels) {
  auto t = std::make_unique<Texture>();
  t->device = vk.device;
  t->label = label;
  t->format = format;
  t->extent = extent;
  t->mip_levels = mip_levels;
  const std::string what = std::string("\"") + label + "\"";
  VkImageCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ci.imageType = type;
  ci.format = format;
  ci.extent = extent;
  ci.mipLevels = mip_levels;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The image starts with undefined contents, and a layout transition is needed before its first
  // use by the GPU.
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!scope.check(vkCreateImage(vk.device, &ci, nullptr, &t->image), what.c_str())) return nullptr;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(vk.device, t->image, &req);
  if (!allocate(vk, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &t->memory, what, scope))
    return nullptr;
  if (!scope.check(vkBindImageMemory(vk.device, t->image, t->memory, 0), what.c_str()))
    return nullptr;
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = t->image;
  vi.viewType = type == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  // Color formats only: the view covers the color aspect, from level 0 through all mip levels, of
  // the single layer.
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mip_levels, 0, 1};
  if (!scope.check(vkCreateImageView(vk.device, &vi, nullptr, &t->view), what.c_str()))
    return nullptr;
  return t;
}

// Unlike the make functions, this returns a bare handle that no wrapper owns, or a null handle on
// failure. The level must be below the texture's mip_levels.
VkImageView make_level_view(const Texture& t, std::uint32_t level, ErrorScope& scope) {
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = t.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = t.format;
  // The level is the base and the count is 1, so level 2 gives a view of mip 2 alone.
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (!scope.check(vkCreateImageView(t.device, &vi, nullptr, &view), "mip level view"))
    return VK_NULL_HANDLE;
  return view;
}

}  // namespace zv::gpu::detail
