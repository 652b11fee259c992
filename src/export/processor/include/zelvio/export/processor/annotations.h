// What is laid on an exported picture after it is rendered: the user's drawn shapes (at the
// output size, before sharpening), the recipe's watermark, and the patient and caption bands
// with their texts (last). Positions and sizes are fractions of the picture given, so the same
// annotations fit every output size. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"

namespace zv::export_processor {

// Draws the shapes into an RGBA picture in place, on a layer of their own composited over it
// (an eraser shape clears earlier strokes of the layer, never the photo); the picture's alpha is
// kept. Nothing happens when width or height is 0, the list is empty, or the buffer holds fewer
// than width × height × 4 bytes.
void draw_shapes(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                 const std::vector<export_records::DrawShape>& shapes);

// Six hexadecimal digits (either case) after trimming white space and any leading "#" signs.
std::optional<std::array<std::uint8_t, 3>> parse_rgb_hex(std::string_view text);

// The patient band above and the caption band below a width × height photo, in rows.
struct TextBands {
  std::uint32_t patient = 0;
  std::uint32_t caption = 0;
};
TextBands text_band_heights(std::uint32_t width, std::uint32_t height,
                            const export_records::PhotoTexts& texts);

struct RgbPicture {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The photo (RGB) with its patient band above and caption band below, and their texts written
// into them (or the patient text over the photo when it has no band). A width or height of 0
// gives the input back. The caller bounds the new height.
RgbPicture draw_image_texts(std::vector<std::uint8_t> rgb, std::uint32_t width,
                            std::uint32_t height, const export_records::PhotoTexts& texts);

// The recipe's watermark on an RGB picture of width × height (the buffer is consumed and given
// back): white text in the built-in font, or a picture file scaled to a share of the width, at a
// preset or free position and the recipe's opacity. Type none, or a missing or empty text or path,
// gives the input back unchanged. A picture watermark fails with "Erreur chargement watermark
// image: ", "Erreur lecture watermark image: " or "Erreur décodage watermark image: " + reason.
Result<std::vector<std::uint8_t>> apply_watermark(std::vector<std::uint8_t> rgb,
                                                  std::uint32_t width, std::uint32_t height,
                                                  const export_records::ExportRecipe& recipe);

// Where a w × h box goes on a width × height picture: the margin max(round(0.02 × width), 2),
// then the preset position, or the free position (x, y in 0..1, held at the margins) when given.
std::pair<int, int> place_watermark_box(std::uint32_t width, std::uint32_t height, int w, int h,
                                        export_records::WatermarkPosition position,
                                        const std::optional<std::pair<float, float>>& place);

}  // namespace zv::export_processor
