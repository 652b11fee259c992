#include "zelvio/gpu/vulkan/texture_pool.h"

#include "error_scope.h"
#include "vk_resources.h"

namespace zv::gpu {

std::uint64_t texture_bytes(const TextureKey& key) {
  std::uint64_t texel = 4;
  if (key.format == VK_FORMAT_R8_UNORM) texel = 1;
  if (key.format == VK_FORMAT_R16G16B16A16_SFLOAT) texel = 8;
  return std::uint64_t{key.width} * key.height * texel;
}

TexturePool::TexturePool() = default;
TexturePool::~TexturePool() = default;

std::uint64_t TexturePool::total_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const Entry& e : entries_) total += texture_bytes(e.key);
  return total;
}

std::size_t TexturePool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::unique_ptr<detail::Texture> acquire_pooled_texture(TexturePool& pool, const VulkanHandles& vk,
                                                        const TextureKey& key, const char* label) {
  {
    std::lock_guard lock(pool.mutex_);
    for (auto it = pool.entries_.begin(); it != pool.entries_.end(); ++it) {
      if (it->key == key) {
        auto texture = std::move(it->texture);
        pool.entries_.erase(it);
        return texture;
      }
    }
  }
  // A failure reaches the caller's own error scope.
  detail::ErrorScope scope;
  auto t = detail::make_texture(vk, label, VK_IMAGE_TYPE_2D, key.format, {key.width, key.height, 1},
                                key.usage, scope);
  scope.forward();
  return t;
}

namespace {

// Entries are appended in return order, so the front is the earliest return. Popping an entry
// destroys its texture at once: the pool is its only holder.
void trim_locked(std::deque<TexturePool::Entry>& entries, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += texture_bytes(e.key);
  while (total > limit && !entries.empty()) {
    total -= texture_bytes(entries.front().key);
    entries.pop_front();
  }
}

}  // namespace

void release_pooled_texture(TexturePool& pool, const TextureKey& key,
                            std::unique_ptr<detail::Texture> texture) {
  if (!texture) return;
  // One hold of the lock, so a return and its trim are one step for other threads.
  std::lock_guard lock(pool.mutex_);
  pool.entries_.push_back({std::chrono::steady_clock::now(), key, std::move(texture)});
  trim_locked(pool.entries_, pool.limit_);
}

void trim_texture_pool(TexturePool& pool, std::uint64_t limit) {
  std::lock_guard lock(pool.mutex_);
  trim_locked(pool.entries_, limit);
}

}  // namespace zv::gpu
