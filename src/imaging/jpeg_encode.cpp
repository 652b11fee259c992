/*
 * Turns packed RGB8 pixels into JPEG bytes in memory through libjpeg, either from a whole picture
 * in one call or from bands of rows handed over in turn. The functions that talk to libjpeg report
 * through an ErrorSink, which holds the error hooks, the message and the output buffer; the layer
 * above them checks sizes, clamps the quality and turns the message into a failed result. With the
 * band encoder, rows come top to bottom, and exactly the declared height must be given before
 * finishing.
 */
#include "zelvio/imaging/jpeg_encode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/imaging/colour.h"

namespace zv::imaging {
namespace {

struct ErrorSink {
  // Must stay the first member: libjpeg only knows a pointer to pub, and on_fatal casts that
  // pointer back to the whole ErrorSink.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  unsigned char* mem;  // the output, outside the jumping frame
  unsigned long mem_len;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process. The
// message is formatted before the jump, while cinfo still describes the error.
[[noreturn]] void on_fatal(j_common_ptr cinfo) {
  auto* sink = reinterpret_cast<ErrorSink*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, sink->message);
  std::longjmp(sink->jump, 1);
}

void on_warning(j_common_ptr) {}  // warnings are not the caller's business

// The libjpeg part, free of C++ objects so that its error jump skips no destructor. Leaves
// malloc'ed bytes in sink->mem (the caller frees them), or false with the encoder's message.
bool compress(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
              bool full_chroma, const std::uint8_t* icc, unsigned icc_len,
              const JpegMarker* markers, std::size_t marker_count, ErrorSink* sink) {
  jpeg_compress_struct cinfo;
  sink->mem = nullptr;
  sink->mem_len = 0;
  cinfo.err = jpeg_std_error(&sink->pub);
  sink->pub.error_exit = on_fatal;
  sink->pub.output_message = on_warning;
  sink->message[0] = '\0';
  // Armed before jpeg_create_compress, because that call can already raise an error. Each later
  // libjpeg failure in this function comes back here with a nonzero value.
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(sink->mem);
    sink->mem = nullptr;
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With mem null, libjpeg allocates the buffer itself and enlarges it as needed. The final
  // pointer and length are stored when jpeg_finish_compress closes the output.
  jpeg_mem_dest(&cinfo, &sink->mem, &sink->mem_len);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // jpeg_set_defaults gives luma 2x2 sampling, which halves the chroma in both directions. Setting
  // the factors to 1 keeps chroma at full size; it has to happen after the defaults and before
  // jpeg_start_compress reads them.
  if (full_chroma)
    for (int c = 0; c < cinfo.num_components; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  // Extra segments are accepted only between jpeg_start_compress and the first scanline. The
  // profile goes first, then the caller's markers in their given order; a payload above 65533
  // bytes makes libjpeg raise a fatal error.
  if (icc_len > 0) jpeg_write_icc_profile(&cinfo, icc, icc_len);
  for (std::size_t i = 0; i < marker_count; ++i)
    jpeg_write_marker(&cinfo, markers[i].code, markers[i].payload.data(),
                      unsigned(markers[i].payload.size()));
  const std::size_t stride = std::size_t(width) * 3;
  JSAMPROW rows[16];
  // libjpeg advances next_scanline itself, so it serves as the loop counter. Rows go in groups of
  // up to 16: a height of 40 gives calls of 16, 16 and 8.
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION left = cinfo.image_height - cinfo.next_scanline;
    const JDIMENSION n = left < 16 ? left : 16;
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(rgb + std::size_t(cinfo.next_scanline + i) * stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The row encoder's steps, free of C++ objects like compress. Each returns false with the
// encoder's message, the compressor then destroyed.
bool start_rows(jpeg_compress_struct* cinfo, std::uint32_t width, std::uint32_t height, int quality,
                const std::uint8_t* icc, unsigned icc_len, ErrorSink* sink) {
  sink->mem = nullptr;
  sink->mem_len = 0;
  cinfo->err = jpeg_std_error(&sink->pub);
  sink->pub.error_exit = on_fatal;
  sink->pub.output_message = on_warning;
  sink->message[0] = '\0';
  // Covers this function only. cinfo lives on in the caller's State after a success, so the
  // compressor is destroyed here only when the start fails.
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &sink->mem, &sink->mem_len);
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (icc_len > 0) jpeg_write_icc_profile(cinfo, icc, icc_len);
  return true;
}

bool write_rows(jpeg_compress_struct* cinfo, const std::uint8_t* rgb, std::uint32_t count,
                ErrorSink* sink) {
  // A jump target dies with the function that set it, so each step arms its own before touching
  // libjpeg; jumping to the one from start_rows would land in a frame that has returned.
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  const std::size_t stride = std::size_t(cinfo->image_width) * 3;
  JSAMPROW rows[16];
  // done counts rows within this band, while libjpeg keeps the position in the whole picture. A
  // count of 0 writes nothing and succeeds.
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = count - done < 16 ? count - done : 16;
    for (std::uint32_t i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(rgb + std::size_t(done + i) * stride);
    jpeg_write_scanlines(cinfo, rows, n);
    done += n;
  }
  return true;
}

bool finish_rows(jpeg_compress_struct* cinfo, ErrorSink* sink) {
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace

// Kept behind a pointer and never moved: cinfo holds addresses inside sink, for the error hooks
// and for the output buffer, which a move would leave pointing at the old place.
struct JpegRowEncoder::State {
  jpeg_compress_struct cinfo;
  ErrorSink sink;
  // given never exceeds height, which lets rows() subtract them without wrapping.
  std::uint32_t height = 0, given = 0;
  bool live = false;  // the compressor exists
  std::string failure;
};

// A constructor has no result to return, so a failed start is kept in failure and reported by the
// first call to rows() or finish(). A zero width or height ends up there, since libjpeg refuses
// empty pictures.
JpegRowEncoder::JpegRowEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t quality)
    : s_(std::make_unique<State>()) {
  const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  const auto icc = srgb_icc_profile_bytes();
  s_->height = height;
  s_->live = start_rows(&s_->cinfo, width, height, q, icc.data(), unsigned(icc.size()), &s_->sink);
  if (!s_->live) s_->failure = std::string("JPEG encode failed: ") + s_->sink.message;
}

JpegRowEncoder::~JpegRowEncoder() {
  // live is false once a step has failed or finish() has run, as the compressor was then destroyed
  // already.
  if (s_->live) jpeg_destroy_compress(&s_->cinfo);
  std::free(s_->sink.mem);
}

Status JpegRowEncoder::rows(const std::uint8_t* rgb, std::uint32_t count) {
  if (!s_->failure.empty()) return fail(s_->failure);
  // With height 100 and 90 rows given, a band of 20 is refused because only 10 remain. This
  // refusal leaves failure empty, so a correct band can still follow; an encoder error, by
  // contrast, is final.
  if (count > s_->height - s_->given) return fail("Failed to create image buffer");
  if (!write_rows(&s_->cinfo, rgb, count, &s_->sink)) {
    s_->live = false;
    s_->failure = std::string("JPEG encode failed: ") + s_->sink.message;
    return fail(s_->failure);
  }
  s_->given += count;
  return {};
}

Result<std::vector<std::uint8_t>> JpegRowEncoder::finish() {
  if (!s_->failure.empty()) return fail(s_->failure);
  // An incomplete picture is turned away before libjpeg sees it, and the missing rows can still be
  // added.
  if (s_->given != s_->height) return fail("Failed to create image buffer");
  // Cleared before the call because finish_rows destroys the compressor whether it succeeds or
  // fails, and the destructor must not do so again.
  s_->live = false;
  if (!finish_rows(&s_->cinfo, &s_->sink)) {
    s_->failure = std::string("JPEG encode failed: ") + s_->sink.message;
    return fail(s_->failure);
  }
  std::vector<std::uint8_t> out(s_->sink.mem, s_->sink.mem + s_->sink.mem_len);
  std::free(s_->sink.mem);
  s_->sink.mem = nullptr;
  return out;
}

namespace {

Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height, int quality, bool full_chroma,
                                         std::span<const std::uint8_t> icc,
                                         std::span<const JpegMarker> markers) {
  // Computed in 128 bits because two 32-bit sizes times 3 can exceed 64 bits and wrap to a small
  // number. A longer buffer is accepted and its surplus ignored.
  if ((unsigned __int128)rgb.size() < (unsigned __int128)width * height * 3)
    return fail("Failed to create image buffer");
  const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  ErrorSink sink;
  if (!compress(rgb.data(), width, height, q, full_chroma, icc.data(), unsigned(icc.size()),
                markers.data(), markers.size(), &sink))
    return fail(std::string("JPEG encode failed: ") + sink.message);
  std::vector<std::uint8_t> out(sink.mem, sink.mem + sink.mem_len);
  std::free(sink.mem);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint8_t quality) {
  // Uses libjpeg's default chroma subsampling and embeds the sRGB profile.
  return encode(rgb, width, height, quality, false, srgb_icc_profile_bytes(), {});
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              const JpegEncoderSetup& setup) {
  // The empty profile means none is written here: a profile for this picture has to be among
  // setup.markers.
  return encode(rgb, width, height, setup.quality, setup.full_chroma, {}, setup.markers);
}

Status write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Proxies and thumbnails are rewritten in place of older ones: never half a file under
  // the name a row gives.
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zv::imaging
