// Inner steps of the adjusted render, open to the tests: the CPU formulas one by one, the GPU
// parameter block, and the GPU stage with its render passed in, so that failures, exceptions
// and wrongly sized results can be injected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zelvio/gpu/adjusted_proxy/adjusted_proxy.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/imaging/image.h"

namespace zv::gpu::detail {

// Truncated toward zero (NaN gives 0, out of range saturates), then clamped to 0..255.
std::uint8_t to_byte(float v);

// The tone table of brightness, contrast and gamma (gamma at or below 0.1 counts as 0.1).
ToneTable tone_table(float brightness, float contrast, float gamma);

// 1% of the shorter side, kept within 3..15.
std::uint32_t highlight_shadow_radius(std::uint32_t width, std::uint32_t height);

// The per-pixel gain of the highlights and shadows step, after the guided filter and its
// clamp to 0.5..2.0.
std::vector<float> highlight_shadow_gain(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                         std::uint32_t height, float highlights, float shadows);

// Whether any consulted value leaves its neutral position (the render's "something to apply").
bool has_adjustments(const ProxyAdjustments& a);

// The GPU's share of the adjustments: the values the CPU steps do not cover, the others
// neutral, point curves the identity.
gpu::AllAdjustments gpu_block(const ProxyAdjustments& a);

using GpuRender = std::function<gpu::GpuResult<gpu::ProcessOutput>(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    const gpu::AllAdjustments& block)>;

// Renders `image` with `render`; true when the result replaced the pixels. An error, an
// exception or a result of another length leaves the pixels as they were. Prints the GPU lines
// from "Processeur initialisé" on.
bool run_gpu_stage(imaging::RgbImage& image, const gpu::AllAdjustments& block,
                   const GpuRender& render);

// The render between decoding and resizing: the GPU's share when there is something to apply,
// `device` allows it and a processor can be made, then the CPU steps. True when the GPU's
// result was kept.
bool render_adjustments(imaging::RgbImage& image, const ProxyAdjustments& a,
                        AdjustedRenderDevice device,
                        std::chrono::steady_clock::time_point decoded_at);

}  // namespace zv::gpu::detail
