/*
 * Creates the Vulkan objects that GPU rendering reuses and runs a compute-shader histogram over
 * 8-bit RGBA pixels. The layouts and pipelines are built once per process and shared, while each
 * processor owns its pools, samplers, parameter buffers and cleared placeholder textures.
 * create_gpu_processor() obtains the context, then the shared pipelines, then the processor's own
 * resources, and returns null if one of these stages fails. A histogram goes from host memory
 * through an upload buffer to a texture, is counted into a storage buffer, then copied to a mapped
 * buffer for the host. It uses buffers held by the processor, so calls on one processor must not
 * overlap.
 */
#include "zelvio/gpu/vulkan/gpu_processor.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu_internal.h"
#include "main_stages.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/vulkan/shaders.h"

namespace zv::gpu {
namespace {

// Target string passed with each log message of this file.
constexpr const char* kTarget = "zelvio_lib::gpu::gpu_processor";

using detail::Buffer;
using detail::ErrorScope;
using detail::kHistogramBytes;
using detail::OneShot;
using detail::Texture;

constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr VkDescriptorType kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_SAMPLER;

// Numbers the bindings by their position in `types`, one descriptor each, visible to compute only.
// {kSampled, kStorageImage, kUniform} becomes bindings 0, 1 and 2, so reordering a list moves the
// bindings the shader has to declare. Returns the layout, or an error text that starts with the
// label.
std::variant<VkDescriptorSetLayout, std::string> make_layout(
    VkDevice dev, const char* label, std::initializer_list<VkDescriptorType> types) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  std::uint32_t n = 0;
  for (VkDescriptorType t : types)
    bindings.push_back({n++, t, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = n;
  // Taken once the vector is complete, since growth during the loop could move its storage.
  li.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (VkResult r = vkCreateDescriptorSetLayout(dev, &li, nullptr, &layout); r != VK_SUCCESS)
    return fmt::format("\"{}\": {}", label, detail::vk_result_name(r));
  return layout;
}

// A compute pipeline of shaders/<shader>.comp on its own pipeline layout of one set.
std::optional<std::string> make_pipeline(VkDevice dev, std::string_view shader, const char* label,
                                         VkDescriptorSetLayout set_layout, ComputePipeline& out) {
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout;
  if (VkResult r = vkCreatePipelineLayout(dev, &pli, nullptr, &out.layout); r != VK_SUCCESS)
    return fmt::format("\"{}\": {}", label, detail::vk_result_name(r));
  // The pipeline layout is already in `out` here, so if this step fails it is still released by
  // ~GpuPipelines along with the rest of the set.
  return detail::create_compute_pipeline(dev, shader, label, out.layout, nullptr, out.pipeline);
}

// Builds the descriptor set layouts first, then the pipelines on top of them, and stops at the
// first error. An early return drops the only reference to `p`, whose destructor then releases
// what had been created so far.
std::variant<std::shared_ptr<const GpuPipelines>, std::string> build_pipelines(
    const GpuContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  VkDevice dev = ctx.vk->device;
  auto p = std::make_shared<GpuPipelines>();
  // Set before anything is created, because the destructor needs the device to clean up after an
  // early return.
  p->device = dev;
  p->main_variants = std::make_unique<detail::MainVariants>();

  // One row per set layout: where to store the handle, its label for errors, and the descriptor
  // types in binding order.
  struct Step {
    VkDescriptorSetLayout* layout;
    const char* layout_label;
    std::initializer_list<VkDescriptorType> types;
  };
  // The main layout has 22 bindings, 0 to 21: the output image is 1, storage buffers are 2 and 21,
  // the uniform buffer is 19, samplers are 15 and 20, and the other 16 are sampled images.
  // Inserting a type in the middle shifts each binding after it.
  const Step layouts[] = {
      {&p->blur_layout, "Blur BGL", {kSampled, kStorageImage, kUniform}},
      {&p->main_layout,
       "Main BGL",
       {kSampled, kStorageImage, kStorage, kSampled, kSampled, kSampled, kSampled, kSampled,
        kSampled, kSampled,      kSampled, kSampled, kSampled, kSampled, kSampled, kSampler,
        kSampled, kSampled,      kSampled, kUniform, kSampler, kStorage}},
      {&p->downsample_layout, "Downsample BGL", {kSampled, kStorageImage}},
      {&p->resample_layout, "Resample BGL", {kSampled, kStorageImage, kUniform}},
      {&p->histogram_layout, "Histogram BGL", {kSampled, kStorage, kUniform}},
  };
  for (const Step& step : layouts) {
    auto made = make_layout(dev, step.layout_label, step.types);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    *step.layout = std::get<VkDescriptorSetLayout>(made);
  }
  struct Pipe {
    const char* shader;
    const char* label;
    VkDescriptorSetLayout layout;
    ComputePipeline* out;
  };
  // This table copies the layout handles by value, so it has to come after the loop that creates
  // them. The two blur passes share one set layout, yet each gets its own pipeline layout from
  // make_pipeline().
  const Pipe pipes[] = {
      {"horizontal_blur", "Horizontal Blur Pipeline", p->blur_layout, &p->horizontal_blur},
      {"vertical_blur", "Vertical Blur Pipeline", p->blur_layout, &p->vertical_blur},
      {"main", "Compute Pipeline", p->main_layout, &p->main},
      {"downsample", "Downsample Pipeline", p->downsample_layout, &p->downsample},
      {"resample", "Resample Pipeline", p->resample_layout, &p->resample},
      {"histogram", "Histogram Pipeline", p->histogram_layout, &p->histogram},
  };
  for (const Pipe& pipe : pipes)
    if (auto err = make_pipeline(dev, pipe.shader, pipe.label, pipe.layout, *pipe.out)) return *err;

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ZV_INFO(kTarget, "[GPU] pipelines compilés en {} ms ({}, {})", ms, "SPIR-V", ctx.adapter_name);
  return std::shared_ptr<const GpuPipelines>(std::move(p));
}

// The process-wide pipeline set: built by the first processor, its outcome kept.
const std::variant<std::shared_ptr<const GpuPipelines>, std::string>& pipelines_for(
    const GpuContext& ctx) {
  // call_once makes concurrent first callers wait for a single build. A failure is kept like a
  // success: later calls get the same error text without a new attempt, and their `ctx` is not
  // looked at.
  static std::once_flag once;
  static std::variant<std::shared_ptr<const GpuPipelines>, std::string> outcome;
  std::call_once(once, [&] { outcome = build_pipelines(ctx); });
  return outcome;
}

using detail::image_barrier;
using detail::memory_barrier;

}  // namespace

namespace detail {

// Returns nothing on success and an error text otherwise. `layout` stays the caller's, and `spec`
// may be null, which leaves the shader's specialization constants at their defaults.
std::optional<std::string> create_compute_pipeline(VkDevice dev, std::string_view shader,
                                                   const char* label, VkPipelineLayout layout,
                                                   const VkSpecializationInfo* spec,
                                                   VkPipeline& out) {
  auto spirv = shader_spirv(shader);
  if (!spirv) return fmt::format("shader \"{}\" absent", shader);
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes although the code pointer is to 32-bit words.
  mi.codeSize = spirv->size_bytes();
  mi.pCode = spirv->data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(dev, &mi, nullptr, &module); r != VK_SUCCESS)
    return fmt::format("\"{}\" shader: {}", label, vk_result_name(r));
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = "main";
  ci.stage.pSpecializationInfo = spec;
  ci.layout = layout;
  const VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &out);
  // A module is needed only while the pipeline is being created, so it is destroyed before the
  // result is looked at and neither outcome leaks it.
  vkDestroyShaderModule(dev, module, nullptr);
  if (r != VK_SUCCESS) return fmt::format("\"{}\": {}", label, vk_result_name(r));
  return std::nullopt;
}

}  // namespace detail

// Handles are tested one by one because a build that stopped halfway leaves some of them unset.
// The main variants contribute only their pipelines here, with no layout of their own to destroy.
// No submitted work may still be using the set.
GpuPipelines::~GpuPipelines() {
  if (main_variants)
    for (const auto& [stages, pipeline] : main_variants->pipelines)
      vkDestroyPipeline(device, pipeline, nullptr);
  for (ComputePipeline* c :
       {&horizontal_blur, &vertical_blur, &main, &downsample, &resample, &histogram}) {
    if (c->pipeline) vkDestroyPipeline(device, c->pipeline, nullptr);
    if (c->layout) vkDestroyPipelineLayout(device, c->layout, nullptr);
  }
  for (VkDescriptorSetLayout l :
       {blur_layout, main_layout, downsample_layout, resample_layout, histogram_layout})
    if (l) vkDestroyDescriptorSetLayout(device, l, nullptr);
}

// Picks the sampling step from the pixel count, with inclusive upper bounds. 1920x1080 is
// 2,073,600 pixels and gives 2, 4000x2000 is exactly 8,000,000 and still gives 2, and 6000x4000
// gives 4. The product is taken in 64 bits, as 65536x65536 would wrap to 0 in 32.
std::uint32_t histogram_stride(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t px = std::uint64_t{width} * height;
  if (px <= 2000000) return 1;
  if (px <= 8000000) return 2;
  if (px <= 16000000) return 3;
  return 4;
}

// Also runs on a processor whose creation failed partway, hence the test on each handle.
// Destroying the pools releases the sets and command buffers still allocated from them, so the GPU
// must be done with those. The pipelines are left alone because other processors share them.
GpuProcessor::~GpuProcessor() {
  VkDevice dev = context_.vk ? context_.vk->device : VK_NULL_HANDLE;
  if (!dev) return;
  if (default_sampler_) vkDestroySampler(dev, default_sampler_, nullptr);
  if (mask_sampler_) vkDestroySampler(dev, mask_sampler_, nullptr);
  if (descriptor_pool_) vkDestroyDescriptorPool(dev, descriptor_pool_, nullptr);
  if (command_pool_) vkDestroyCommandPool(dev, command_pool_, nullptr);
}

// Returns null without logging here when there is no GPU context, and logs the reason when the
// pipelines or the processor's own resources fail.
std::unique_ptr<GpuProcessor> create_gpu_processor() {
  const GpuContext* ctx = gpu_context();
  if (!ctx) return nullptr;
  const auto& pipelines = pipelines_for(*ctx);
  if (const auto* err = std::get_if<std::string>(&pipelines)) {
    ZV_ERROR(kTarget, "[GPU] Erreur création processeur: {}", *err);
    return nullptr;
  }

  std::unique_ptr<GpuProcessor> p(new GpuProcessor());
  p->context_ = *ctx;
  p->pipelines_ = std::get<0>(pipelines);
  const VulkanHandles& vk = *ctx->vk;
  // One scope collects the failures of the creation calls below, so they are not tested one at a
  // time. Until it has been consulted, a buffer or texture pointer may be null.
  ErrorScope scope;

  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = vk.queue_family;
  scope.check(vkCreateCommandPool(vk.device, &cpi, nullptr, &p->command_pool_), "command pool");
  // Enough for the sets of one render, a mip chain of 15 levels included.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
  };
  VkDescriptorPoolCreateInfo dpi{};
  dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Needed because sets are freed individually after each call, as histogram_rgba8() does, instead
  // of by resetting the pool.
  dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dpi.maxSets = 64;
  dpi.poolSizeCount = std::size(sizes);
  dpi.pPoolSizes = sizes;
  scope.check(vkCreateDescriptorPool(vk.device, &dpi, nullptr, &p->descriptor_pool_),
              "descriptor pool");

  // TRANSFER_DST is required for buffers written by commands on the GPU timeline, such as the copy
  // that zeroes the histogram bins.
  constexpr auto uniform = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  constexpr auto storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  using detail::make_buffer;
  // 4112 bytes: a 16-byte header and 1024 float weights.
  p->blur_params_buffer_ =
      make_buffer(vk, "Blur Params Buffer", sizeof(detail::BlurParams), uniform, scope);
  p->adjustments_buffer_ = make_buffer(vk, "Adjustments Buffer", 22512, storage, scope);
  p->haze_plane_buffer_ = make_buffer(vk, "Haze Plane Buffer", 16384, storage, scope);
  p->frame_params_buffer_ = make_buffer(vk, "Frame Params Buffer", 32, uniform, scope);
  // 32 is the size of ResampleParams, asserted in gpu_internal.h. Growing that struct means
  // growing this buffer as well.
  p->resample_params_buffer_ = make_buffer(vk, "Resample Params Buffer", 32, uniform, scope);
  // 16 bytes hold the four 32-bit fields of HistogramParams, and histogram_rgba8() binds exactly
  // that range.
  p->histogram_params_buffer_ = make_buffer(vk, "Histogram Params Buffer", 16, uniform, scope);
  // Besides being written by the shader, the bins are the target of the zeroing copy and the
  // source of the readback copy, hence both transfer usages.
  p->histogram_bins_buffer_ = make_buffer(vk, "Histogram Bins Buffer", kHistogramBytes,
                                          storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  p->histogram_staging_buffer_ = make_buffer(vk, "Histogram Staging Buffer", kHistogramBytes,
                                             VK_BUFFER_USAGE_TRANSFER_DST_BIT, scope);
  p->histogram_zero_buffer_ = make_buffer(vk, "Histogram Zero Buffer", kHistogramBytes,
                                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  // Filled once and then used as a copy source to reset the bins. The test matters because the
  // scope has not been consulted yet and the allocation may have failed.
  if (p->histogram_zero_buffer_) std::memset(p->histogram_zero_buffer_->mapped, 0, kHistogramBytes);

  constexpr auto sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  using detail::make_texture;
  p->placeholder_ = make_texture(vk, "Dummy Texture", VK_IMAGE_TYPE_2D,
                                 VK_FORMAT_R16G16B16A16_SFLOAT, {1, 1, 1}, sampled, scope);
  p->placeholder_mask_ = make_texture(vk, "Dummy Texture", VK_IMAGE_TYPE_2D, VK_FORMAT_R8_UNORM,
                                      {1, 1, 1}, sampled, scope);
  // The LUT needs a placeholder of its own because a view's dimension has to match the one the
  // shader declares, and a 2D view cannot fill a 3D binding.
  p->placeholder_lut_ = make_texture(vk, "Dummy Texture", VK_IMAGE_TYPE_3D,
                                     VK_FORMAT_R16G16B16A16_SFLOAT, {1, 1, 1}, sampled, scope);

  // Both samplers come from this one struct, with only the min and mag filters changed in between:
  // nearest for the default sampler, linear for the mask sampler. Clamping and nearest mip
  // selection apply to both, and a maxLod of 32 is beyond the last level of any mip chain.
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxAnisotropy = 1.0f;
  si.minLod = 0.0f;
  si.maxLod = 32.0f;
  scope.check(vkCreateSampler(vk.device, &si, nullptr, &p->default_sampler_), "sampler");
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  scope.check(vkCreateSampler(vk.device, &si, nullptr, &p->mask_sampler_), "\"Mask Sampler\"");

  // Placeholders are read as zero and must be in the sampled layout before any bind.
  if (!scope.finish()) {
    OneShot once(vk.device, p->command_pool_);
    if (VkCommandBuffer cb = once.begin(scope)) {
      const VkClearColorValue zero{};
      // One mip level and one layer cover each placeholder, the 3D one included, since a 3D image
      // has a single array layer.
      const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      for (Texture* t :
           {p->placeholder_.get(), p->placeholder_mask_.get(), p->placeholder_lut_.get()}) {
        // Leaving UNDEFINED lets the driver discard the old contents, which is fine as the clear
        // overwrites them. There is no earlier access to wait for, so the source mask is 0.
        auto to_dst =
            image_barrier(t->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          0, VK_ACCESS_TRANSFER_WRITE_BIT);
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &to_dst);
        vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
        auto to_read = image_barrier(t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_read);
      }
      // Waits for the clears to finish, so the processor is not handed out while its placeholders
      // are still being prepared.
      once.submit_and_wait(vk.queue, scope);
    }
  }
  if (auto err = scope.finish()) {
    ZV_ERROR(kTarget, "[GPU] Erreur création processeur: {}", err->message());
    return nullptr;
  }
  return p;
}

// Expects tightly packed rows of 4 bytes per pixel and blocks until the GPU has finished. A
// `stride` of 0 selects the step from the image size, while another value is used as given. The
// parameter, bin and staging buffers are reused from call to call, which works because each call
// waits for its own submission.
GpuResult<GpuHistogram> GpuProcessor::histogram_rgba8(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t stride) {
  const std::uint32_t max = context_.limits.max_texture_dimension_2d;
  // Tested before the buffer size, so an oversized image is reported as an out-of-memory error,
  // whatever the length of `rgba`.
  if (width > max || height > max)
    return GpuError::out_of_memory(
        fmt::format("Image {}x{} trop grande pour le GPU (max: {}x{})", width, height, max, max));
  // An empty image is refused, and the length must match exactly: 4000x3000 needs 48,000,000
  // bytes. The 64-bit product keeps large sizes from wrapping to a small number that would match
  // by accident.
  if (width == 0 || height == 0 || rgba.size() != std::uint64_t{width} * height * 4)
    return GpuError::other(
        fmt::format("Tampon RGBA de {} octets pour {}x{}", rgba.size(), width, height));
  // From here on `stride` is at least 1, which the division in `groups` relies on.
  if (stride == 0) stride = histogram_stride(width, height);

  const VulkanHandles& vk = *context_.vk;
  ErrorScope scope;
  auto upload = detail::make_buffer(vk, "Histogram Upload Buffer", rgba.size(),
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  auto source = detail::make_texture(
      vk, "Histogram Source", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, {width, height, 1},
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, scope);
  // Must come before the copies below, which dereference `upload` and later `source`.
  if (auto err = scope.finish()) return *err;
  std::memcpy(upload->mapped, rgba.data(), rgba.size());
  const detail::HistogramParams params{width, height, stride, 0};
  // Written from the host before the submission, which makes earlier host writes visible to the
  // commands it submits, so no barrier is recorded for it.
  std::memcpy(histogram_params_buffer_->mapped, &params, sizeof params);

  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo dai{};
  dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dai.descriptorPool = descriptor_pool_;
  dai.descriptorSetCount = 1;
  dai.pSetLayouts = &pipelines_->histogram_layout;
  if (!scope.check(vkAllocateDescriptorSets(vk.device, &dai, &set), "\"Histogram Bind Group\""))
    return *scope.finish();
  // Returns the set to the pool on each exit from here on. It is declared after the texture and
  // before the command buffer, so destruction runs in the useful order: command buffer, then set,
  // then the texture and buffer they refer to.
  struct SetGuard {
    VkDevice d;
    VkDescriptorPool p;
    VkDescriptorSet s;
    ~SetGuard() { vkFreeDescriptorSets(d, p, 1, &s); }
  } set_guard{vk.device, descriptor_pool_, set};
  // The layout named here is the one the image will have when the shader runs, not its present
  // one; the `to_read` barrier below brings it there.
  const VkDescriptorImageInfo image_info{VK_NULL_HANDLE, source->view,
                                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorBufferInfo bins_info{histogram_bins_buffer_->buffer, 0, kHistogramBytes};
  const VkDescriptorBufferInfo params_info{histogram_params_buffer_->buffer, 0, sizeof params};
  VkWriteDescriptorSet writes[3] = {};
  // Binding i is entry i of the "Histogram BGL" list: sampled image, storage buffer, uniform
  // buffer. The types set below must keep to that order.
  for (std::uint32_t i = 0; i < 3; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
  }
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[0].pImageInfo = &image_info;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[1].pBufferInfo = &bins_info;
  writes[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  writes[2].pBufferInfo = &params_info;
  vkUpdateDescriptorSets(vk.device, 3, writes, 0, nullptr);

  OneShot once(vk.device, command_pool_);
  VkCommandBuffer cb = once.begin(scope);
  if (!cb) return *scope.finish();
  auto to_dst =
      image_barrier(source->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    0, VK_ACCESS_TRANSFER_WRITE_BIT);
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &to_dst);
  // The row length and image height stay 0, which Vulkan reads as tightly packed, in agreement
  // with the size check above.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, upload->buffer, source->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  auto to_read = image_barrier(source->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                               VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                       0, nullptr, 0, nullptr, 1, &to_read);
  // Clears the counters whatever the previous count left.
  const VkBufferCopy whole{0, 0, kHistogramBytes};
  vkCmdCopyBuffer(cb, histogram_zero_buffer_->buffer, histogram_bins_buffer_->buffer, 1, &whole);
  // Makes the zeros visible to the shader before it reads and adds to the bins. Without it,
  // counting could start from the previous image's totals.
  memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_->histogram.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_->histogram.layout, 0, 1,
                          &set, 0, nullptr);
  // Rounds up twice: pixels to sampled positions, then positions to groups of 16, the group side
  // this code counts on in the shader. For 4000x3000 the automatic stride is 3, so the width gives
  // 1334 positions and 84 groups, and the height 1000 positions and 63 groups. Rounding down would
  // lose the right and bottom edges.
  const auto groups = [&](std::uint32_t n) {
    const std::uint32_t counted = (n + stride - 1) / stride;
    return std::max<std::uint32_t>(1, (counted + 15) / 16);
  };
  vkCmdDispatch(cb, groups(width), groups(height), 1);
  // The copy to staging must wait for the shader's writes, or it could read unfinished counts.
  memory_barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  vkCmdCopyBuffer(cb, histogram_bins_buffer_->buffer, histogram_staging_buffer_->buffer, 1, &whole);
  // Waiting on a fence tells the host that the work has ended but does not by itself make the
  // written memory visible to it; this barrier does.
  memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  once.submit_and_wait(vk.queue, scope);
  // Only out-of-memory and validation errors are logged here. Other kinds go to the caller without
  // a log line, and on any error the staging buffer is not read.
  if (auto err = scope.finish()) {
    if (err->kind == GpuError::Kind::OutOfMemory)
      ZV_ERROR(kTarget, "[GPU] OOM capturé pendant histogram() {}x{}: {}", width, height,
               err->text);
    else if (err->kind == GpuError::Kind::Validation)
      ZV_ERROR(kTarget, "[GPU] Erreur de validation capturée pendant histogram() {}x{}: {}", width,
               height, err->text);
    return *err;
  }

  // 1024 counters of 4 bytes match kHistogramBytes, so the copy fills the array exactly.
  std::uint32_t counts[1024];
  std::memcpy(counts, histogram_staging_buffer_->mapped, kHistogramBytes);
  return detail::histogram_from_counts(counts);
}

}  // namespace zv::gpu
