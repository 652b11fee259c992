// Idle intermediate textures of a processor's region renders, kept for the next frame under a
// byte limit; the ones returned longest ago are destroyed first.
#pragma once

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace zv::gpu {

namespace detail {
struct Texture;
}  // namespace detail
struct VulkanHandles;

struct TextureKey {
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VkImageUsageFlags usage = 0;
  bool operator==(const TextureKey&) const = default;
};

// width × height × bytes per texel: 1 for r8unorm, 8 for rgba16float, 4 for the rest.
std::uint64_t texture_bytes(const TextureKey& key);

inline constexpr std::uint64_t kTexturePoolLimit = 268435456;  // 256 MiB

class TexturePool {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point returned;
    TextureKey key;
    std::unique_ptr<detail::Texture> texture;
  };

  TexturePool();
  ~TexturePool();
  TexturePool(const TexturePool&) = delete;
  TexturePool& operator=(const TexturePool&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t total_bytes() const;
  std::size_t size() const;

 private:
  friend std::unique_ptr<detail::Texture> acquire_pooled_texture(TexturePool&, const VulkanHandles&,
                                                                 const TextureKey&, const char*);
  friend void release_pooled_texture(TexturePool&, const TextureKey&,
                                     std::unique_ptr<detail::Texture>);
  friend void trim_texture_pool(TexturePool&, std::uint64_t);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest return at the front
  std::uint64_t limit_ = kTexturePoolLimit;
};

// A pooled texture of that key (the first from the front), or a new one with that label; null
// only when the new one could not be created (the error lands in the caller's error scope).
std::unique_ptr<detail::Texture> acquire_pooled_texture(TexturePool& pool, const VulkanHandles& vk,
                                                        const TextureKey& key, const char* label);
// Appends the texture, then trims the pool to its limit.
void release_pooled_texture(TexturePool& pool, const TextureKey& key,
                            std::unique_ptr<detail::Texture> texture);
// Destroys the oldest entries until the pool holds at most `limit` bytes.
void trim_texture_pool(TexturePool& pool, std::uint64_t limit);

}  // namespace zv::gpu
