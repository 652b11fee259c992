// GPU thumbnails: a proxy and its edits rendered with the thumbnail processor of gpu::GpuState and
// encoded as JPEG, and the geometry (crop with straightening, mirrors, quarter turns) applied on
// the CPU to the photo, its mask rasters and its haze image alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/imaging/image.h"

namespace zv::preview {

// Crop (x, y, width, height in pixels of the image as given; the straightening angle in
// degrees), then flip_h, flip_v, then the nearest quarter turn of `rotation`. Never fails; a
// crop that does not fit leaves the image uncropped, a padded crop fills with transparent black.
imaging::RgbaImage apply_thumbnail_geometry(imaging::RgbaImage image, double rotation, bool flip_h,
                                            bool flip_v,
                                            const std::optional<geometry_model::CropData>& crop);

// The same on RGBA mask rasters of width × height; a raster shorter than width × height × 4 is
// left out, the order is kept.
std::vector<imaging::RgbaImage> transform_mask_rasters(
    const std::vector<std::vector<std::uint8_t>>& rasters, std::uint32_t width,
    std::uint32_t height, double rotation, bool flip_h, bool flip_v,
    const std::optional<geometry_model::CropData>& crop);

// The JPEG bytes (baseline, quality 85, 4:4:4) of the proxy with its edits, `thumb_size` pixels
// on the longer side. Holds the gpu::GpuState lock for the GPU part only; builds the processor when
// the state has none. Fails with "Erreur chargement proxy: …", "Impossible d'initialiser le
// GPU", "Masque de retouche locale : …", "Erreur traitement GPU: …", "Failed to create RGBA
// buffer", "JPEG encode failed: …" or the lock's poisoned text.
Result<std::vector<std::uint8_t>> generate_gpu_thumbnail(
    const std::string& proxy_path, const gpu::FrontendAdjustments& adjustments,
    const std::optional<geometry_model::CropData>& crop, gpu::GpuState& gpu, double rotation,
    std::uint32_t thumb_size, bool flip_h, bool flip_v);

}  // namespace zv::preview
