/*
 * Helpers for recording compute passes and running them. OneShot gives out a command buffer in
 * begin, the caller records into it, and submit_and_wait blocks until the GPU is done or the wait
 * fails. DescriptorSet queues bindings and writes them in commit, which must come before the set
 * is bound. The barrier helpers order memory access between passes, which dispatches alone do not.
 * Failed Vulkan calls are recorded in the caller's ErrorScope.
 */
#include "gpu_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>

namespace zv::gpu::detail {
namespace {
// 120 seconds in nanoseconds, a value beyond 32 bits, hence the ull.
constexpr std::uint64_t kFenceTimeoutNs = 120ull * 1000 * 1000 * 1000;
}  // namespace

OneShot::~OneShot() {
  if (fence_) vkDestroyFence(dev_, fence_, nullptr);
  if (cb_) vkFreeCommandBuffers(dev_, pool_, 1, &cb_);
}

// Call once per object: a second call would overwrite cb_ and leak the first buffer. No other
// thread may use pool_ while the buffer is allocated, recorded or freed, as Vulkan leaves that
// locking to the caller.
VkCommandBuffer OneShot::begin(ErrorScope& scope) {
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = pool_;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  if (!scope.check(vkAllocateCommandBuffers(dev_, &ai, &cb_), "command buffer")) return nullptr;
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!scope.check(vkBeginCommandBuffer(cb_, &bi), "command buffer")) return nullptr;
  return cb_;
}

bool OneShot::submit_and_wait(VkQueue queue, ErrorScope& scope) {
  if (!scope.check(vkEndCommandBuffer(cb_), "command buffer")) return false;
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (!scope.check(vkCreateFence(dev_, &fi, nullptr, &fence_), "fence")) return false;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb_;
  {
    // One queue serves every processor of the process, and Vulkan wants its submissions
    // externally synchronised.
    static std::mutex queue_mutex;
    std::lock_guard lock(queue_mutex);
    if (!scope.check(vkQueueSubmit(queue, 1, &si, fence_), "vkQueueSubmit")) return false;
  }
  // The queue lock is already released, so other threads can submit during this wait. A timeout
  // counts as a failure.
  return scope.check(vkWaitForFences(dev_, 1, &fence_, VK_TRUE, kFenceTimeoutNs),
                     "vkWaitForFences");
}

DescriptorSet::DescriptorSet(const ProcessorAccess& a, VkDescriptorSetLayout layout,
                             ErrorScope& scope)
    : dev_(a.vk().device), pool_(a.descriptor_pool()) {
  VkDescriptorSetAllocateInfo dai{};
  dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dai.descriptorPool = pool_;
  dai.descriptorSetCount = 1;
  dai.pSetLayouts = &layout;
  // A null set turns commit and the destructor into no-ops; the failure itself is kept in `scope`.
  if (!scope.check(vkAllocateDescriptorSets(dev_, &dai, &set_), "descriptor set"))
    set_ = VK_NULL_HANDLE;
  images_.reserve(24);
  buffers_.reserve(8);
}

DescriptorSet::~DescriptorSet() {
  // Vulkan allows this only for a pool created with the free-descriptor-set flag, and only once
  // the GPU is done with the set.
  if (set_) vkFreeDescriptorSets(dev_, pool_, 1, &set_);
}

DescriptorSet& DescriptorSet::sampled(std::uint32_t binding, VkImageView view,
                                      VkImageLayout layout) {
  images_.push_back({VK_NULL_HANDLE, view, layout});
  // Keeps an index, not a pointer, because a growing images_ may move its entries; commit takes
  // the addresses.
  pending_.push_back({binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, images_.size() - 1});
  return *this;
}

DescriptorSet& DescriptorSet::storage_image(std::uint32_t binding, VkImageView view) {
  images_.push_back({VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL});
  pending_.push_back({binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, images_.size() - 1});
  return *this;
}

DescriptorSet& DescriptorSet::storage_buffer(std::uint32_t binding, const Buffer& b) {
  buffers_.push_back({b.buffer, 0, b.size});
  pending_.push_back({binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers_.size() - 1});
  return *this;
}

DescriptorSet& DescriptorSet::uniform(std::uint32_t binding, const Buffer& b) {
  buffers_.push_back({b.buffer, 0, b.size});
  pending_.push_back({binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buffers_.size() - 1});
  return *this;
}

DescriptorSet& DescriptorSet::sampler(std::uint32_t binding, VkSampler s) {
  // Vulkan describes a sampler with the same struct as an image, so it goes into images_ without a
  // view.
  images_.push_back({s, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
  pending_.push_back({binding, VK_DESCRIPTOR_TYPE_SAMPLER, images_.size() - 1});
  return *this;
}

void DescriptorSet::commit() {
  if (!set_) return;
  std::vector<VkWriteDescriptorSet> writes;
  writes.reserve(pending_.size());
  for (const Pending& p : pending_) {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_;
    w.dstBinding = p.binding;
    w.descriptorCount = 1;
    w.descriptorType = p.type;
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || p.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
      w.pBufferInfo = &buffers_[p.index];
    else
      w.pImageInfo = &images_[p.index];
    writes.push_back(w);
  }
  vkUpdateDescriptorSets(dev_, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
  // Only the queue is emptied; images_ and buffers_ keep their entries, and bindings queued later
  // index past them.
  pending_.clear();
}

VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags src, VkAccessFlags dst, std::uint32_t mip_levels) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mip_levels, 0, 1};
  return b;
}

void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// Makes the compute and transfer writes recorded so far visible to later compute and transfer
// work. Host reads are not covered.
void full_barrier(VkCommandBuffer cb) {
  constexpr VkPipelineStageFlags stages =
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  memory_barrier(cb, stages, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, stages,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                     VK_ACCESS_UNIFORM_READ_BIT);
}

// Coming from UNDEFINED discards the contents, so use it before the first write. It waits for no
// earlier work on the image.
void to_general(VkCommandBuffer cb, const Texture& t) {
  auto b = image_barrier(t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                         VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                             VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                         t.mip_levels);
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
}

// The weights follow a Gaussian with sigma at half the radius and are not normalised: for radius
// 4, sigma is 2 and offsets 0, 2 and 4 get 1, 0.607 and 0.135. The radius must be at least 1, as 0
// would divide zero by zero. Offsets stop at the end of the table, while p.radius keeps the full
// value.
BlurParams blur_params(std::uint32_t radius) {
  BlurParams p{};
  p.radius = radius;
  const double sigma = radius / 2.0;
  const std::uint32_t last = std::min(radius, kBlurWeights - 1);
  for (std::uint32_t o = 0; o <= last; ++o)
    p.weights[o] = static_cast<float>(std::exp(-double(o) * o / (2.0 * sigma * sigma)));
  return p;
}

// Counts only the weights in use: radius 4 needs 5 of them, 20 bytes after the leading fields.
VkDeviceSize blur_params_bytes(const BlurParams& params) {
  const std::uint32_t used = std::min(params.radius, kBlurWeights - 1) + 1;
  return offsetof(BlurParams, weights) + VkDeviceSize{used} * sizeof(float);
}

void update_buffer(VkCommandBuffer cb, const Buffer& b, const void* bytes, VkDeviceSize size) {
  // The bytes are copied while recording, so the caller may drop them afterwards. Vulkan wants the
  // size to be a multiple of 4 and at most 65536.
  vkCmdUpdateBuffer(cb, b.buffer, 0, size, bytes);
  memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT);
}

// x, y and z count workgroups, not pixels. No barrier is recorded, so a pass that reads another's
// output needs one in between.
void bind_and_dispatch(VkCommandBuffer cb, const ComputePipeline& pipeline,
                       const DescriptorSet& set, std::uint32_t x, std::uint32_t y,
                       std::uint32_t z) {
  VkDescriptorSet s = set.get();
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &s, 0,
                          nullptr);
  vkCmdDispatch(cb, x, y, z);
}

GpuHistogram histogram_from_counts(const std::uint32_t* counts) {
  GpuHistogram h;
  for (std::size_t i = 0; i < 256; ++i) {
    h.luma[i] = counts[i];
    h.red[i] = counts[256 + i];
    h.green[i] = counts[512 + i];
    h.blue[i] = counts[768 + i];
    // Adds up the luma table alone, not all four tables.
    h.total += counts[i];
  }
  return h;
}

}  // namespace zv::gpu::detail
