/*
 * Checks byte counting, trimming and reuse order of the texture pool. The trimming and order tests
 * release empty textures under chosen keys and then compare addresses to see which entry an
 * acquisition hands back. They use default device handles, so a key they acquire must be in the
 * pool at that moment; a miss would go on to create an image. The last test runs real textures
 * through a GPU processor and is skipped when there is no GPU context.
 */
#include "zelvio/gpu/vulkan/texture_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "gpu_internal.h"
#include "gpu_test_support.h"
#include "vk_resources.h"

namespace zv::gpu {
namespace {

using detail::Texture;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

TextureKey rgba8(std::uint32_t w, std::uint32_t h) {
  return {VK_FORMAT_R8G8B8A8_UNORM, w, h, kUsage};
}
TextureKey rgba16f(std::uint32_t w, std::uint32_t h) {
  return {VK_FORMAT_R16G16B16A16_SFLOAT, w, h, kUsage};
}

// The pool counts bytes by key, so trimming can be followed with textures that own no GPU
// object. Only keys that are pooled may be acquired without a device.
std::unique_ptr<Texture> stand_in() { return std::make_unique<Texture>(); }
// Default handles are enough for a pool hit, which returns before the handles are used.
const VulkanHandles kNoDevice{};

// 10 x 3 is 30 texels, at 1, 8, 4 and 4 bytes each. R32_SFLOAT has no case of its own in
// texture_bytes and takes the default of 4.
TEST(TexturePoolTest, CountsBytesByFormat) {
  EXPECT_EQ(texture_bytes({VK_FORMAT_R8_UNORM, 10, 3, kUsage}), 30u);
  EXPECT_EQ(texture_bytes(rgba16f(10, 3)), 240u);
  EXPECT_EQ(texture_bytes(rgba8(10, 3)), 120u);
  EXPECT_EQ(texture_bytes({VK_FORMAT_R32_SFLOAT, 10, 3, kUsage}), 120u);
  EXPECT_EQ(texture_bytes(rgba16f(65535, 65535)), 8ull * 65535 * 65535);  // no 32-bit overflow
  EXPECT_EQ(TexturePool().limit(), 256 * kMiB);
}

TEST(TexturePoolTest, AReturnTrimsTheOldestFirst) {
  TexturePool pool;
  // At 4 bytes a texel these are 90, 70 and 40 MiB, together below the 256 MiB limit, so the three
  // returns trim nothing.
  const TextureKey a = rgba8(4608, 5120), b = rgba8(4480, 4096), c = rgba8(4096, 2560);
  ASSERT_EQ(texture_bytes(a) + texture_bytes(b) + texture_bytes(c), 200 * kMiB);
  // Addresses for comparison, not ownership. The first one dangles once the trim destroys its
  // texture, so it is not compared later.
  std::vector<Texture*> kept;
  for (const TextureKey& k : {a, b, c}) {
    auto t = stand_in();
    kept.push_back(t.get());
    release_pooled_texture(pool, k, std::move(t));
  }
  EXPECT_EQ(pool.size(), 3u);

  // 328 MiB: dropping the oldest (90 MiB) is enough.
  const TextureKey d = rgba16f(4096, 4096);
  auto t = stand_in();
  Texture* newest = t.get();
  release_pooled_texture(pool, d, std::move(t));
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.total_bytes(), 238 * kMiB);
  // The three keys differ, so each lookup can match a single entry. Asking for the trimmed key
  // here would miss and try to create a texture without a device.
  EXPECT_EQ(acquire_pooled_texture(pool, kNoDevice, b, "").get(), kept[1]);
  EXPECT_EQ(acquire_pooled_texture(pool, kNoDevice, c, "").get(), kept[2]);
  EXPECT_EQ(acquire_pooled_texture(pool, kNoDevice, d, "").get(), newest);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(TexturePoolTest, ATextureOverTheLimitDoesNotStay) {
  TexturePool pool;
  release_pooled_texture(pool, rgba8(16, 16), stand_in());
  release_pooled_texture(pool, rgba16f(64, 64), stand_in());
  // 8192 x 4097 x 8 bytes is 64 KiB over 256 MiB. With 4096 rows it would equal the limit and
  // stay, because trimming runs while the total is greater than the limit.
  const TextureKey huge = rgba16f(8192, 4097);
  ASSERT_GT(texture_bytes(huge), pool.limit());
  // The new entry sits at the back, so the trim drops both small textures first, still finds the
  // total too high and then drops the new one as well.
  release_pooled_texture(pool, huge, stand_in());
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.total_bytes(), 0u);
}

TEST(TexturePoolTest, TrimKeepsTheNewestUnderTheLimit) {
  TexturePool pool;
  const TextureKey small = rgba8(16, 16);  // 1 KiB each
  for (int i = 0; i < 4; ++i) release_pooled_texture(pool, small, stand_in());
  // Four entries make 4096 bytes; two are dropped, and a total equal to the limit is accepted. One
  // byte less in the next call costs another entry.
  trim_texture_pool(pool, 2048);
  EXPECT_EQ(pool.size(), 2u);
  trim_texture_pool(pool, 2047);
  EXPECT_EQ(pool.size(), 1u);
  trim_texture_pool(pool, 0);
  EXPECT_EQ(pool.size(), 0u);
  trim_texture_pool(pool, 0);  // an empty pool stays empty
  EXPECT_EQ(pool.total_bytes(), 0u);
}

TEST(TexturePoolTest, AcquireTakesTheEarliestReturnOfTheKey) {
  TexturePool pool;
  const TextureKey k = rgba16f(8, 8);
  auto first = stand_in(), other = stand_in(), second = stand_in();
  Texture* p1 = first.get();
  Texture* p2 = second.get();
  release_pooled_texture(pool, k, std::move(first));
  release_pooled_texture(pool, rgba8(8, 8), std::move(other));  // same size, other format
  release_pooled_texture(pool, k, std::move(second));
  auto got = acquire_pooled_texture(pool, kNoDevice, k, "");
  EXPECT_EQ(got.get(), p1);
  // Returned again, it now comes after the other one.
  release_pooled_texture(pool, k, std::move(got));
  EXPECT_EQ(acquire_pooled_texture(pool, kNoDevice, k, "").get(), p2);
  // The entry of the other format and the first texture, returned a second time, remain.
  EXPECT_EQ(pool.size(), 2u);
}

TEST(TexturePoolTest, OneFrameOfFiveTexturesIsReusedWhole) {
  if (!gpu_context()) GTEST_SKIP() << "no GPU context";
  // Counted before the processor exists and compared after the inner block has destroyed it, so
  // messages from setup and teardown are included.
  const std::uint64_t messages_before = validation_message_count();
  {
    auto processor = create_gpu_processor();
    ASSERT_NE(processor, nullptr);
    const VulkanHandles& vk = *processor->context().vk;
    TexturePool& pool = processor->texture_pool();
    const TextureKey k = rgba16f(24, 16);

    // One texture of the key pooled: the first acquisition takes it, four are created.
    auto seeded = acquire_pooled_texture(pool, vk, k, "Seed");
    ASSERT_NE(seeded, nullptr);
    Texture* seed = seeded.get();
    release_pooled_texture(pool, k, std::move(seeded));
    std::vector<std::unique_ptr<Texture>> frame;
    for (int i = 0; i < 5; ++i) frame.push_back(acquire_pooled_texture(pool, vk, k, "Frame"));
    EXPECT_EQ(frame[0].get(), seed);
    std::vector<Texture*> made;
    for (auto& t : frame) {
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->extent.width, 24u);
      made.push_back(t.get());
    }
    // Five distinct addresses show that no texture was handed out twice within the frame.
    EXPECT_EQ(std::set<Texture*>(made.begin(), made.end()).size(), 5u);
    // Returned in frame order, which is the order the next frame gets them back in. The moved-from
    // pointers left in the vector are null, so clearing it destroys no texture.
    for (auto& t : frame) release_pooled_texture(pool, k, std::move(t));
    EXPECT_EQ(pool.size(), 5u);

    // The next frame creates none.
    frame.clear();
    for (int i = 0; i < 5; ++i) frame.push_back(acquire_pooled_texture(pool, vk, k, "Frame"));
    // The pool kept these textures alive, so an equal address means the same object and not a new
    // one at a reused address.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(frame[i].get(), made[i]);
    EXPECT_EQ(pool.size(), 0u);
  }
  EXPECT_EQ(validation_message_count(), messages_before) << "validation layer messages";
}

}  // namespace
}  // namespace zv::gpu
