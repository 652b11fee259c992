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
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  unsigned char* mem;  // the output, outside the jumping frame
  unsigned long mem_len;
};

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
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(sink->mem);
    sink->mem = nullptr;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &sink->mem, &sink->mem_len);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (full_chroma)
    for (int c = 0; c < cinfo.num_components; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  if (icc_len > 0) jpeg_write_icc_profile(&cinfo, icc, icc_len);
  for (std::size_t i = 0; i < marker_count; ++i)
    jpeg_write_marker(&cinfo, markers[i].code, markers[i].payload.data(),
                      unsigned(markers[i].payload.size()));
  const std::size_t stride = std::size_t(width) * 3;
  JSAMPROW rows[16];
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

}  // namespace

namespace {

Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height, int quality, bool full_chroma,
                                         std::span<const std::uint8_t> icc,
                                         std::span<const JpegMarker> markers) {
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
  return encode(rgb, width, height, quality, false, srgb_icc_profile_bytes(), {});
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              const JpegEncoderSetup& setup) {
  return encode(rgb, width, height, setup.quality, setup.full_chroma, {}, setup.markers);
}

Status write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Proxies and thumbnails are rewritten in place of older ones: never half a file under
  // the name a row gives.
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zv::imaging
