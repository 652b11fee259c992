// Catches the GPU problems of one operation on the calling thread, like the error scopes of a
// WebGPU-style layer: validation messages from the layers, and out-of-memory or device-loss
// results of the Vulkan calls. An out-of-memory problem wins over a validation one.
#pragma once

#include <vulkan/vulkan.h>

#include <optional>
#include <string>

#include "zelvio/gpu/vulkan/gpu_error.h"

namespace zv::gpu::detail {

class ErrorScope {
 public:
  ErrorScope();
  ~ErrorScope();
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

  // Records a Vulkan call's result; gives true when it succeeded.
  bool check(VkResult r, const char* what);
  // The problem caught so far, out-of-memory first.
  std::optional<GpuError> finish() const;
  // Hands what this scope caught to the enclosing scope of the thread, if any.
  void forward() const;

  // Called by the validation hook; false when no scope is open on this thread.
  static bool capture_validation(const std::string& text);

 private:
  std::optional<std::string> oom_;
  std::optional<std::string> validation_;
  std::optional<std::string> other_;
  ErrorScope* outer_;
};

const char* vk_result_name(VkResult r);

}  // namespace zv::gpu::detail
