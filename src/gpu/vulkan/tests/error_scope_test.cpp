/*
 * Feeds made-up result codes and one real validation fault to an ErrorScope and checks the single
 * error that finish hands back. The first test never touches a device; the second needs the shared
 * context with its layer on.
 */
#include "error_scope.h"

#include <gtest/gtest.h>

#include "gpu_test_support.h"
#include "zelvio/gpu/vulkan/gpu_context.h"

namespace zv::gpu::detail {
namespace {

TEST(ErrorScopeTest, OutOfMemoryWinsOverOtherProblems) {
  ErrorScope scope;
  EXPECT_TRUE(scope.check(VK_SUCCESS, "ok"));
  EXPECT_FALSE(scope.finish());
  EXPECT_FALSE(scope.check(VK_ERROR_DEVICE_LOST, "vkQueueSubmit"));
  EXPECT_FALSE(scope.check(VK_ERROR_OUT_OF_DEVICE_MEMORY, "\"Output Texture\""));
  // The device loss came first, yet finish reports the out-of-memory result, so the earliest
  // failure does not simply win.
  auto err = scope.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, GpuError::Kind::OutOfMemory);
  EXPECT_EQ(err->message(),
            "Mémoire GPU insuffisante: \"Output Texture\": VK_ERROR_OUT_OF_DEVICE_MEMORY");
}

TEST(ErrorScopeTest, ValidationLayerMessagesLandInTheOpenScope) {
  const GpuContext* ctx = gpu_context();
  ASSERT_NE(ctx, nullptr);
  if (!ctx->validation_enabled) GTEST_SKIP() << "validation layer not installed";
  // The count is not reset for each test, so only a rise over this starting value proves that the
  // layer spoke.
  const auto before = validation_message_count();
  VkBufferCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  ci.size = 0;  // invalid: a buffer needs at least one byte
  ci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  std::optional<GpuError> err;
  {
    ErrorScope outer;
    {
      ErrorScope scope;
      VkBuffer b = VK_NULL_HANDLE;
      vkCreateBuffer(ctx->vk->device, &ci, nullptr, &b);
      // The invalid call may still yield a handle, which must not outlive the test.
      if (b) vkDestroyBuffer(ctx->vk->device, b, nullptr);
      err = scope.finish();
    }
    EXPECT_FALSE(outer.finish()) << "caught by the innermost scope only";
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, GpuError::Kind::Validation);
  EXPECT_EQ(err->message().rfind("Erreur de validation GPU: ", 0), 0u) << err->message();
  EXPECT_GT(validation_message_count(), before);
}

}  // namespace
}  // namespace zv::gpu::detail
