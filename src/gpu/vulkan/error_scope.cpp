/*
 * Sorts failed Vulkan calls and validation messages into out-of-memory, validation and other,
 * keeping the first text of each kind. Scopes nest per thread through t_current: construction
 * pushes a scope and destruction pops it. Vulkan results come in through check, layer messages
 * through capture_validation, and finish picks one problem to return. Nothing reaches the outer
 * scope unless forward is called before this one ends.
 */
#include "error_scope.h"

#include "zelvio/core/log.h"

namespace zv::gpu::detail {
namespace {
constexpr const char* kTarget = "zelvio_lib::gpu::error_scope";
thread_local ErrorScope* t_current = nullptr;
}  // namespace

const char* vk_result_name(VkResult r) {
  switch (r) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
      return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
      return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
      return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
      return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
      return "VK_ERROR_OUT_OF_POOL_MEMORY";
    default:
      return "VK_ERROR_UNKNOWN";
  }
}

// Scopes must end in reverse order of creation and on the thread that made them, or t_current
// would point at a dead scope.
ErrorScope::ErrorScope() : outer_(t_current) { t_current = this; }
ErrorScope::~ErrorScope() { t_current = outer_; }

bool ErrorScope::check(VkResult r, const char* what) {
  // Every code but VK_SUCCESS is a failure here, so a fence wait that runs out gives false and the
  // text "vkWaitForFences: VK_TIMEOUT".
  if (r == VK_SUCCESS) return true;
  std::string text = std::string(what) + ": " + vk_result_name(r);
  if (r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
      r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_TOO_MANY_OBJECTS) {
    if (!oom_) oom_ = std::move(text);
  } else {
    // Logged before the store below, which may move `text` away.
    if (r == VK_ERROR_DEVICE_LOST)
      ZV_ERROR(kTarget, "[GPU] Device perdu ({}): {}", "Unknown", text);
    if (!other_) other_ = std::move(text);
  }
  return false;
}

// Reads without clearing, so it can be called again. With both validation_ and other_ set, the
// validation text is returned.
std::optional<GpuError> ErrorScope::finish() const {
  if (oom_) return GpuError::out_of_memory(*oom_);
  if (validation_) return GpuError::validation(*validation_);
  if (other_) return GpuError::other(*other_);
  return std::nullopt;
}

void ErrorScope::forward() const {
  if (!outer_) return;
  if (oom_ && !outer_->oom_) outer_->oom_ = oom_;
  if (validation_ && !outer_->validation_) outer_->validation_ = validation_;
  if (other_ && !outer_->other_) outer_->other_ = other_;
}

bool ErrorScope::capture_validation(const std::string& text) {
  if (!t_current) return false;
  if (!t_current->validation_) t_current->validation_ = text;
  return true;
}

}  // namespace zv::gpu::detail
