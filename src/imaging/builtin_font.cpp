// The built-in font's bytes, taken into the object file by the assembler at build time from the
// file the build names (ZELVIO_BUILTIN_FONT, ZELVIO_BUILTIN_FONT_SIZE bytes).
#include <cstdint>
#include <span>

#include "zelvio/imaging/font_raster.h"

asm(".section .rodata\n"
    ".balign 16\n"
    "zv_builtin_font_start:\n"
    ".incbin \"" ZELVIO_BUILTIN_FONT
    "\"\n"
    "zv_builtin_font_end:\n"
    ".previous\n");

extern "C" const std::uint8_t zv_builtin_font_start[];
extern "C" const std::uint8_t zv_builtin_font_end[];

namespace zv::imaging {

std::span<const std::uint8_t> builtin_font_bytes() {
  static_assert(ZELVIO_BUILTIN_FONT_SIZE > 0);
  return {zv_builtin_font_start, zv_builtin_font_end};
}

}  // namespace zv::imaging
