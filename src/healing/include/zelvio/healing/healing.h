// Spot healing on decoded 8-bit RGBA images: applying a photo's heal spots, choosing a source
// for a new spot, and decoding an image file to RGBA for either. Stateless; any thread may call
// these on different buffers at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/result.h"
#include "zelvio/gpu/model/local_mask.h"
#include "zelvio/imaging/image.h"

namespace zv::healing {

using gpu::HealSpot;

// Repairs each spot in list order, each on the image as the previous ones left it: the disc is
// replaced by the source disc plus a smooth correction that meets the surrounding pixels. Only
// red, green and blue inside the discs change. Nothing happens for images under 4 × 4 or a
// buffer that is not width × height × 4 bytes; a spot with a non-finite field is skipped.
void apply_heal_spots(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      std::span<const HealSpot> spots);

// The spot (x, y, r) with the source whose surrounding ring best matches the spot's own ring;
// the source equals the target when the image is under 8 × 8, the buffer does not fit, a field
// is not finite, or no candidate fits in the image.
HealSpot find_heal_source(std::span<const std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height, float x, float y, float r);

// The file as RGBA: JPEG by the JPEG decoder, HEIF by the HEIF codec (the codec-missing message
// when ZELVIO_SIMULATE_HEIF_CODEC_MISSING is set), the rest by the general decoders. Fails with
// "lecture {path}: …", "décodage JPEG {path}: …", "dimensions JPEG indisponibles", the HEIF
// messages, or "chargement {path}: …".
Result<imaging::RgbaImage> load_source_image(const std::filesystem::path& path);

// healing_find_source.
void register_commands(cmd::Registry& r);

}  // namespace zv::healing
