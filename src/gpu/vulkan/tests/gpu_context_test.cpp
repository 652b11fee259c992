/*
 * Checks the shared GPU context, the limits requested for it and the texts of GpuError. Two tests
 * read the real context, so they need a Vulkan device. The limit tests work on a hand-filled
 * VkPhysicalDeviceLimits, which lets them try values that the machine's own device may not have.
 */
#include "zelvio/gpu/vulkan/gpu_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gpu_test_support.h"
#include "zelvio/gpu/vulkan/gpu_error.h"

namespace zv::gpu {
namespace {

// A baseline that missing_limit accepts; tests copy it and change single fields. Several values
// sit right on the required minimum: 16352 bytes of shared memory pass while 16351 are refused.
// Fields not set here stay zero.
VkPhysicalDeviceLimits sufficient_limits() {
  VkPhysicalDeviceLimits l{};
  l.maxImageDimension2D = 16384;
  l.maxStorageBufferRange = 1u << 30;
  l.maxBoundDescriptorSets = 8;
  l.maxPerStageDescriptorSampledImages = 16;
  l.maxPerStageDescriptorSamplers = 16;
  l.maxPerStageDescriptorStorageBuffers = 4;
  l.maxPerStageDescriptorStorageImages = 4;
  l.maxPerStageDescriptorUniformBuffers = 12;
  l.maxUniformBufferRange = 16384;
  l.maxComputeSharedMemorySize = 16352;
  l.maxComputeWorkGroupInvocations = 256;
  l.maxComputeWorkGroupSize[0] = 256;
  l.maxComputeWorkGroupSize[1] = 256;
  l.maxComputeWorkGroupSize[2] = 64;
  for (auto& c : l.maxComputeWorkGroupCount) c = 65535;
  return l;
}

TEST(GpuContextTest, CreatedOnceAndSharedAcrossThreads) {
  std::vector<const GpuContext*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector already has its final size, so the
  // references stay valid and no lock is needed. The join below makes the results visible to this
  // thread.
  for (auto& s : seen) threads.emplace_back([&s] { s = gpu_context(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr) << "no Vulkan device, not even the software one";
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(gpu_context(), seen[0]);
}

TEST(GpuContextTest, DescribesTheAdapterAndCapsItsLimits) {
  const GpuContext* ctx = gpu_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->adapter_name.empty());
  EXPECT_FALSE(ctx->adapter_driver.empty());
  EXPECT_EQ(ctx->limits.max_texture_dimension_2d, std::min(ctx->adapter_max_texture_2d, 16384u));
  EXPECT_LE(ctx->limits.max_storage_buffer_binding_size, 536870912u);
  EXPECT_GT(ctx->limits.max_storage_buffer_binding_size, 0u);
  EXPECT_EQ(ctx->validation_enabled, testing::validation_layer_installed());
  ASSERT_TRUE(ctx->vk && ctx->vk->device && ctx->vk->queue);
  EXPECT_STREQ(backend_name(ctx->backend), "Vulkan");
}

TEST(GpuContextTest, RequestedLimitsCapTheTwoSizes) {
  auto l = sufficient_limits();
  l.maxImageDimension2D = 32768;
  // The largest 32-bit range must come down to 536870912 bytes, which is 512 MiB.
  l.maxStorageBufferRange = 0xFFFFFFFFu;
  EXPECT_EQ(requested_limits(l).max_texture_dimension_2d, 16384u);
  EXPECT_EQ(requested_limits(l).max_storage_buffer_binding_size, 536870912u);
  // Below both caps the device's own figures pass through: 8192 stays 8192 and 128 MiB stays 128
  // MiB.
  l.maxImageDimension2D = 8192;
  l.maxStorageBufferRange = 134217728;
  EXPECT_EQ(requested_limits(l).max_texture_dimension_2d, 8192u);
  EXPECT_EQ(requested_limits(l).max_storage_buffer_binding_size, 134217728u);
}

TEST(GpuContextTest, DeviceFallingShortOfALimitIsRefused) {
  // An empty name means that no limit falls short.
  EXPECT_EQ(missing_limit(sufficient_limits()), "");
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*lower)(VkPhysicalDeviceLimits&);
    const char* name;
  };
  const Case cases[] = {
      {[](VkPhysicalDeviceLimits& l) { l.maxPerStageDescriptorSampledImages = 15; },
       "maxPerStageDescriptorSampledImages"},
      {[](VkPhysicalDeviceLimits& l) { l.maxComputeSharedMemorySize = 16351; },
       "maxComputeSharedMemorySize"},
      {[](VkPhysicalDeviceLimits& l) { l.maxComputeWorkGroupInvocations = 128; },
       "maxComputeWorkGroupInvocations"},
      {[](VkPhysicalDeviceLimits& l) { l.maxComputeWorkGroupSize[1] = 255; },
       "maxComputeWorkGroupSize[1]"},
      {[](VkPhysicalDeviceLimits& l) { l.maxUniformBufferRange = 16383; }, "maxUniformBufferRange"},
  };
  for (const auto& c : cases) {
    // Starting from a fresh copy leaves just one limit short per case, so the name returned can
    // only come from that one.
    auto l = sufficient_limits();
    c.lower(l);
    EXPECT_EQ(missing_limit(l), c.name);
  }
}

TEST(GpuErrorTest, MessagesByKind) {
  EXPECT_EQ(GpuError::out_of_memory("x").message(), "Mémoire GPU insuffisante: x");
  EXPECT_EQ(GpuError::validation("y").message(), "Erreur de validation GPU: y");
  EXPECT_EQ(GpuError::other("Erreur mapping buffer: z").message(), "Erreur mapping buffer: z");
}

}  // namespace
}  // namespace zv::gpu
