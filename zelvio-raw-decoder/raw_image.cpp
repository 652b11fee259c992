/*
 * Loads RAW files through LibRaw and turns the library's status codes into error messages.
 * load_raw_image reads the file into memory and decodes from that buffer, while
 * open_and_unpack_file hands the path to the library. On either route the data-error callback
 * notes an end of file or a corrupt offset in the object, and render adds that note to the
 * library's text, so render has to run on the same object after the failing step.
 */
#include "raw_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::raw_decoder {

namespace {

// The whole file in memory; errors as the system's text.
Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno), std::nullopt};
  struct stat st {};
  // A pipe, an empty file or a failed fstat starts with no buffer; got then equals bytes.size() on
  // every pass, so all data arrives through probe.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  std::vector<std::uint8_t> bytes(sized ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  std::uint8_t probe[1 << 16];
  for (;;) {
    // Past the known size, read into `probe` so that a file read whole is never reallocated.
    const bool full = got == bytes.size();
    std::uint8_t* dst = full ? probe : bytes.data() + got;
    const ssize_t n = ::read(fd, dst, full ? sizeof probe : bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return Error{os_error_text(err), std::nullopt};
    }
    if (n == 0) break;
    if (full) bytes.insert(bytes.end(), probe, probe + n);
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the zero-filled tail when the file turned out shorter than fstat reported.
  bytes.resize(got);
  return bytes;
}

}  // namespace

RawImage::RawImage() : LibRaw(LIBRAW_OPTIONS_NONE) {
  // The DNG default crop is part of the develop; it leaves the raw frame's size alone.
  imgdata.params.raw_processing_options |= LIBRAW_PROCESSING_USE_DNG_DEFAULT_CROP;
  set_dataerror_handler(&RawImage::on_data_error, this);
  set_memerror_handler(&RawImage::on_memory_error, nullptr);
}

void RawImage::on_data_error(void* self, const char*, int offset) {
  auto* r = static_cast<RawImage*>(self);
  // LibRaw reports an end of file as a negative offset; of the real offsets only the first is
  // kept.
  if (offset < 0) {
    r->data_eof_ = true;
  } else if (r->data_corrupt_at_ < 0) {
    r->data_corrupt_at_ = offset;
  }
}

void RawImage::scale_colors_loop(float scale_mul[4]) {
  for (int c = 0; c < 4; ++c) applied_scale_[c] = scale_mul[c];
  LibRaw::scale_colors_loop(scale_mul);
}

std::string RawImage::render(int code) const {
  std::string text = libraw_strerror(code);
  if (data_eof_) {
    text += " (unexpected end of file)";
  } else if (data_corrupt_at_ >= 0) {
    text += " (corrupt data near offset " + std::to_string(data_corrupt_at_) + ")";
  }
  if (code == LIBRAW_FILE_UNSUPPORTED && (imgdata.idata.make[0] || imgdata.idata.model[0])) {
    text += std::string(" (camera \"") + imgdata.idata.make + "\" \"" + imgdata.idata.model + "\")";
  }
  return text;
}

Status RawImage::open_and_unpack_file(const std::string& path) {
  int rc = open_file(path.c_str());
  if (rc == LIBRAW_SUCCESS) rc = unpack();
  // unpack runs only after a successful open, so rc holds the first failure.
  if (rc != LIBRAW_SUCCESS) return Error{"decode_file: " + render(rc), std::nullopt, data_eof_};
  return success();
}

Result<std::unique_ptr<RawImage>> load_raw_image(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return Error{"read RAW file " + path, bytes.error().message};
  auto raw = std::make_unique<RawImage>();
  raw->file_bytes = std::move(bytes.value());
  int rc = raw->open_buffer(raw->file_bytes.data(), raw->file_bytes.size());
  if (rc != LIBRAW_SUCCESS) return Error{"get_decoder: " + raw->render(rc), std::nullopt};
  rc = raw->unpack();
  if (rc != LIBRAW_SUCCESS)
    return Error{"raw_image decode: " + raw->render(rc), std::nullopt, raw->ended_early()};
  // The decoded data now lives in the library's own buffers.
  raw->recycle_datastream();
  // Swapping with an empty vector frees the memory, which clear() would keep. It must follow
  // recycle_datastream, because the stream reads from these bytes.
  std::vector<std::uint8_t>().swap(raw->file_bytes);
  return raw;
}

}  // namespace zv::raw_decoder
