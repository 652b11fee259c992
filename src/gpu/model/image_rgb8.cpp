/*
 * Decodes a PNG file into packed 8-bit RGB with libpng. decode_image_rgb8 opens the file, looks at
 * its first bytes and either runs read_png or returns an error naming the format. Failures inside
 * libpng travel by longjmp back into read_png, which frees the libpng structures and leaves the
 * message in PngRead.
 */
#include "image_rgb8.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"

namespace zv::gpu {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors by longjmp; everything the jump may cross lives behind this pointer.
struct PngRead {
  // Borrowed: the unique_ptr in decode_image_rgb8 closes it after read_png has returned.
  std::FILE* file = nullptr;
  std::string error;
  RgbImage image;
  std::vector<png_bytep> rows;
};

// libpng doesn't allow an error handler to return, so the text is copied first and then control
// jumps.
void on_png_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
  st->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}
// An empty handler keeps warnings off stderr, where libpng prints them by default.
void on_png_warning(png_structp, png_const_charp) {}

bool read_png(PngRead* st) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, st, &on_png_error, &on_png_warning);
  if (!png) {
    st->error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    st->error = "out of memory";
    return false;
  }
  // Nonzero means an error has jumped back here, with the text already in st->error. png and info
  // are not changed after this point, so they are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, st->file);
  png_read_info(png, info);
  // Whatever the file holds (palette, grey, 16 bits, alpha), read it as 8-bit RGB.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Must follow the transformations: only then do the row size and layout queries describe the
  // converted output.
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  // The row pointers below assume w * 3 bytes a row, so a different layout must stop before libpng
  // writes to them.
  if (png_get_rowbytes(png, info) != std::size_t(w) * 3) png_error(png, "unexpected PNG layout");
  st->image.width = w;
  st->image.height = h;
  st->image.rgb.resize(std::size_t(w) * h * 3);
  st->rows.resize(h);
  // Pointers are taken after the resize, which may move the buffer.
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->image.rgb.data() + std::size_t(y) * w * 3;
  png_read_image(png, st->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Result<RgbImage> decode_image_rgb8(const std::string& path) {
  ZV_TRY(RegularFile file, RegularFile::open(path));
  std::unique_ptr<std::FILE, FileCloser> f(file.release_stream());
  if (!f) return fail(last_os_error_text());
  unsigned char sig[8] = {};
  const std::size_t got = std::fread(sig, 1, sizeof sig, f.get());
  if (std::ferror(f.get())) return fail(last_os_error_text());
  if (got == 8 && png_sig_cmp(sig, 0, 8) == 0) {
    // libpng checks the signature itself, so reading has to restart at byte 0.
    std::rewind(f.get());
    PngRead st;
    st.file = f.get();
    if (!read_png(&st)) return fail(st.error);
    return std::move(st.image);
  }
  if (got >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF)
    return fail("The image format Jpeg is not supported");
  if (got >= 4 && (std::memcmp(sig, "II*\0", 4) == 0 || std::memcmp(sig, "MM\0*", 4) == 0))
    return fail("The image format Tiff is not supported");
  return fail("The image format could not be determined");
}

}  // namespace zv::gpu
