/*
 * Adapts the healing, mask and resampling functions to the engine's buffers and result types.
 * Nothing here keeps state between calls, and decode threads use the loading, healing, RGB
 * expansion and Lanczos shrinking.
 */
#include "engine_images.h"

#include "zelvio/healing/healing.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::preview::engine {

Result<DecodedImage> load_proxy_rgba(const std::string& path) {
  ZV_TRY(auto img, healing::load_source_image(path));
  return DecodedImage{std::move(img.rgba), img.width, img.height};
}

void heal_rgba(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
               const std::vector<HealSpot>& spots) {
  healing::apply_heal_spots(rgba, width, height, spots);
}

std::vector<std::uint8_t> rasterize_mask(const LocalMask& mask, std::uint32_t width,
                                         std::uint32_t height,
                                         const std::vector<std::uint8_t>* colour_rgba) {
  // A null colour copy becomes an empty span. The span only borrows the pixels, so the vector must
  // outlive the call.
  return local_masks::rasterize_local_mask(
      mask, width, height,
      colour_rgba ? std::span<const std::uint8_t>(*colour_rgba) : std::span<const std::uint8_t>());
}

std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb) {
  // Dividing first counts whole pixels only: 7 input bytes give 2 pixels, thus 8 output bytes, and
  // the loop's bound skips the odd byte as well.
  std::vector<std::uint8_t> out(rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i + 2 < rgb.size(); i += 3, j += 4) {
    out[j] = rgb[i];
    out[j + 1] = rgb[i + 1];
    out[j + 2] = rgb[i + 2];
    out[j + 3] = 255;
  }
  return out;
}

Result<std::vector<std::uint8_t>> resize_rgba_for_preview(std::span<const std::uint8_t> rgba,
                                                          std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t dw, std::uint32_t dh) {
  return imaging::resize_rgba8(rgba, w, h, dw, dh, imaging::ResizeFilter::Lanczos3);
}

Result<std::vector<std::uint8_t>> resize_rgba_triangle(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t dw, std::uint32_t dh) {
  // Exactly w x h x 4 bytes are passed on and a longer buffer's tail is ignored; a shorter buffer
  // breaks the precondition of first(). Widening w keeps the product from wrapping at 32 bits.
  return imaging::resize_rgba8(rgba.first(std::size_t(w) * h * 4), w, h, dw, dh,
                               imaging::ResizeFilter::Triangle);
}

}  // namespace zv::preview::engine
