/*
 * Decodes a PNG to packed 8-bit RGB, or extracts its embedded ICC profile. Both entry points keep
 * all their state in one struct on their own frame, open the file into it, then run a reader that
 * libpng may leave by a long jump. A failed reader returns false with the reason in the struct,
 * whose destructor releases libpng's memory and the file.
 */
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>

#include "decode_formats.h"
#include "decode_util.h"
#include "zelvio/core/errors.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging::detail {

namespace {

// Everything the reading touches lives here, outside the frame that libpng may jump back to.
struct PngRead {
  FilePtr file;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  RgbImage image;
  std::vector<png_bytep> rows;
  std::optional<std::vector<std::uint8_t>> icc;

  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Control never returns to libpng from here: the jump lands in the setjmp of the reader under way,
// which returns false. The message is copied first, as it may not outlive the jump.
void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
  st->error = message ? message : "PNG error";
  // The reader asked for more than the file holds.
  if (st->file && std::feof(st->file.get())) CutShortWatch::note();
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to standard error.
void on_warning(png_structp, png_const_charp) {}

bool open_png(PngRead& st, const Source& source) {
  st.file = open_source(source);
  if (!st.file) {
    st.error = os_error_text(errno);
    return false;
  }
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) {
    st.error = "out of memory";
    return false;
  }
  return true;
}

// No object with a destructor may be created in this frame: libpng leaves it by longjmp.
bool read_pixels(PngRead& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_init_io(st.png, st.file.get());
  png_read_info(st.png, st.info);
  const png_uint_32 w = png_get_image_width(st.png, st.info);
  const png_uint_32 h = png_get_image_height(st.png, st.info);
  const int depth = png_get_bit_depth(st.png, st.info);
  const int type = png_get_color_type(st.png, st.info);
  // Covers the larger of the stored pixel and the 3-byte output: 16-bit RGBA counts 8 bytes, 8-bit
  // grey counts 3.
  const std::uint64_t native = std::max<std::uint64_t>(
      3, std::uint64_t(png_get_channels(st.png, st.info)) * (depth > 8 ? 2 : 1));
  if (auto cap = check_decode_size(w, h, native); !cap) {
    st.error = cap.error();
    return false;
  }
  // Expansion turns palettes into RGB, low-depth grey into 8 bits and a tRNS chunk into alpha.
  // That is why alpha is stripped below for tRNS as well as for colour types that carry it.
  png_set_expand(st.png);
  if (depth == 16) png_set_scale_16(st.png);
  if ((type & PNG_COLOR_MASK_ALPHA) || png_get_valid(st.png, st.info, PNG_INFO_tRNS))
    png_set_strip_alpha(st.png);
  if (!(type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(st.png);
  png_set_interlace_handling(st.png);
  // Applies the transformations to the info struct, so the row size read next is that of the
  // output. It has to come after all the png_set calls.
  png_read_update_info(st.png, st.info);
  const std::size_t stride = png_get_rowbytes(st.png, st.info);
  // The image buffer and the row pointers both rely on exactly three bytes a pixel with no
  // padding.
  if (stride != std::size_t(w) * 3) {
    st.error = "unexpected PNG row layout";
    return false;
  }
  st.image.width = w;
  st.image.height = h;
  st.image.rgb.resize(stride * h);
  st.rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) st.rows[y] = st.image.rgb.data() + stride * y;
  png_read_image(st.png, st.rows.data());
  return true;
}

bool read_icc(PngRead& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_init_io(st.png, st.file.get());
  png_read_info(st.png, st.info);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // The profile belongs to the info struct and goes with it, so it is copied. Without a profile
  // icc stays empty and the caller gets none, the same as on an error.
  if (png_get_iCCP(st.png, st.info, &name, &compression, &profile, &length) && profile && length)
    st.icc.emplace(profile, profile + length);
  return true;
}

}  // namespace

Result<RgbImage> decode_png(const Source& source) {
  PngRead st;
  if (!open_png(st, source) || !read_pixels(st)) return fail(st.error);
  // A member is not moved implicitly on return; without the move the whole image would be copied.
  return std::move(st.image);
}

std::optional<std::vector<std::uint8_t>> png_icc(const Source& source) {
  PngRead st;
  if (!open_png(st, source) || !read_icc(st)) return std::nullopt;
  return std::move(st.icc);
}

}  // namespace zv::imaging::detail
