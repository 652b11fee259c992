/*
 * Heals the source picture, turns its effective local masks into RGBA rasters, and later splits
 * those rasters into one plane per mask. Between the two calls the caller applies its geometry to
 * the rasters, and the same mask count must be used on both sides. Eye detection is separate and
 * shares no state with them.
 */
#include "retouch.h"

#include "zelvio/face_detection/face_detection.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/healing/healing.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::export_processor {

namespace {
constexpr std::uint32_t kMaskWorkSide = 2048;
}  // namespace

void retouch_source(imaging::RgbaImage& img, const gpu::ExportAdjustments& a,
                    std::vector<gpu::LocalMask>& kept, std::vector<imaging::RgbaImage>& rasters) {
  // Healing comes first because the rasteriser below reads these pixels.
  healing::apply_heal_spots(img.rgba, img.width, img.height, a.healing);
  for (const auto& m : a.masks) {
    // The limit counts kept masks, so one without effect takes no slot.
    if (kept.size() == gpu::kMaxMasks) break;
    if (gpu::local_mask_has_effect(m)) kept.push_back(m);
  }
  if (kept.empty()) return;
  for (auto& packed :
       local_masks::rasterize_local_masks(kept, img.width, img.height, img.rgba, kMaskWorkSide))
    rasters.push_back({img.width, img.height, std::move(packed)});
}

std::vector<std::vector<std::uint8_t>> mask_planes(std::vector<imaging::RgbaImage>& rasters,
                                                   std::size_t count) {
  std::vector<std::vector<std::uint8_t>> packed;
  for (auto& r : rasters) packed.push_back(std::move(r.rgba));
  rasters.clear();
  // Six masks fill two rasters of four channels; `count` leaves out the two spare ones.
  return local_masks::split_mask_channels(packed, 0, count);
}

std::vector<PixelRegion> detect_eye_regions(const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height) {
  // The detector only reads the pixels.
  std::vector<PixelRegion> out;
  for (const auto& r : face_detection::detect_face_regions({rgba.data(), width, height, 4}))
    out.push_back({r.x, r.y, r.w, r.h});
  return out;
}

}  // namespace zv::export_processor
