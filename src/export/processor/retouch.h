// The retouching a render applies in source geometry: heal spots, the kept local masks and their
// rasters (four masks per RGBA raster), and the masks' planes once the geometry is applied.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/imaging/image.h"

namespace zv::export_processor {

// Applies the heal spots to `img` in place, keeps copies of the masks that have an effect (at
// most 11, in order) and rasterises them at the picture's size, worked out at most 2048 pixels
// on the longer side.
void retouch_source(imaging::RgbaImage& img, const gpu::ExportAdjustments& a,
                    std::vector<gpu::LocalMask>& kept, std::vector<imaging::RgbaImage>& rasters);

// One 8-bit plane per kept mask, in mask order.
std::vector<std::vector<std::uint8_t>> mask_planes(std::vector<imaging::RgbaImage>& rasters,
                                                   std::size_t count);

// An eye region in pixels.
struct PixelRegion {
  float x, y, w, h;
};

// The eye regions the face detector finds on a copy of the picture.
std::vector<PixelRegion> detect_eye_regions(const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height);

}  // namespace zv::export_processor
