// Wrapped, aligned, shadowed text drawn into RGBA pictures, with one of six font families
// (through their stand-ins on this system) or the built-in font. Any thread may call it; the
// fonts found are kept for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zv::imaging {

enum class TextAlign { Left, Center, Right };

// Draws `text` into the box (x, y, box_w, box_h) of an RGBA picture of width × height, in place:
// broken at line feeds, words wrapped to the box width, each line aligned in the box, the block
// centred vertically (never above the box's top), lines 1.25 × font_size apart, each drawn first
// as a black shadow of alpha 200 two pixels right and down, then in `colour` (R in the lowest
// byte; its alpha is ignored) at max(font_size, 8) pixels. `family` is one of "Arial",
// "Courier New", "Georgia", "Times New Roman", "Trebuchet MS", "Verdana" (trimmed, exact case);
// any other name prints "[ExportProcessor] Police « {name} » introuvable, Roboto utilisée" once
// per process and draws with the built-in font, as does an absent or blank family. A blank text
// draws nothing; so does a buffer shorter than width × height × 4 bytes. Never fails.
void draw_text_on_image(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                        float x, float y, float box_w, float box_h, std::string_view text,
                        float font_size, std::uint32_t colour,
                        std::optional<std::string_view> family, TextAlign align);

}  // namespace zv::imaging
