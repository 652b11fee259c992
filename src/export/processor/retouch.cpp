#include "retouch.h"

#include "zelvio/gpu/packing.h"

namespace zv::export_processor {

Status retouch_source(ingest::RgbaImage& img, const gpu::ExportAdjustments& a,
                      std::vector<const gpu::LocalMask*>& kept,
                      std::vector<ingest::RgbaImage>& rasters) {
  (void)img;
  (void)rasters;
  for (const auto& m : a.masks) {
    if (kept.size() == gpu::kMaxMasks) break;
    if (gpu::local_mask_has_effect(m)) kept.push_back(&m);
  }
  // Heal spots and mask rasters come from the image algorithms, not built yet: such an edit is
  // refused rather than exported without them.
  if (!a.healing.empty() || !kept.empty())
    return fail("Retouches locales (correcteur, masques) pas encore prises en charge à l'export");
  return {};
}

std::vector<std::vector<std::uint8_t>> mask_planes(const std::vector<ingest::RgbaImage>& rasters,
                                                   std::size_t count) {
  (void)rasters;
  (void)count;
  return {};
}

std::vector<PixelRegion> detect_eye_regions(const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height) {
  (void)rgba;
  (void)width;
  (void)height;
  // The face detector belongs to the image algorithms, not built yet: no region is found, as
  // when its model is missing, and only the manual regions are masked.
  return {};
}

}  // namespace zv::export_processor
