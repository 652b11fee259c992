// Thumbnails on request: rendered every time, or looked up in the thumbnail cache and stored
// there; and the page's own edited thumbnail saved as the photo's current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/host/app.h"

namespace zv::preview {

// The cached entry for these inputs (thumb size included), or a render stored under its key.
// `force` skips the lookup and overwrites. Fails with "Erreur cache dir: …", the renderer's
// message, or "Erreur sauvegarde cache: …" (the render is then not answered). A hit touches neither
// the GPU nor gpu::GpuState.
Result<std::vector<std::uint8_t>> generate_cached_gpu_thumbnail(
    const host::App& app, const std::string& photo_id, const std::string& proxy_path,
    double rotation, bool flip_h, bool flip_v, const std::optional<geometry_model::CropData>& crop,
    const gpu::FrontendAdjustments& adjustments, std::uint32_t thumb_size, bool force,
    gpu::GpuState& gpu);

// generate_thumbnail_from_proxy_gpu, generate_thumbnail_cached, save_edited_thumbnail.
void register_thumbnail_commands(cmd::Registry& r);

}  // namespace zv::preview
