#include "blob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::raw_decoder {

namespace {

void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes through one 8 KiB buffer; a chunk at least as large as the buffer goes straight to the
// file after what is buffered, so the pixels are not copied a second time.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  bool write(const std::uint8_t* data, std::size_t n) {
    if (used_ + n > buf_.size()) {
      if (!flush()) return false;
      if (n >= buf_.size()) return write_all(data, n);
    }
    std::memcpy(buf_.data() + used_, data, n);
    used_ += n;
    return true;
  }
  bool flush() {
    const bool ok = write_all(buf_.data(), used_);
    used_ = 0;
    return ok;
  }
  // Closes now to see the error that a delayed write reports at close.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  bool write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int fd_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t used_ = 0;
};

}  // namespace

std::array<std::uint8_t, kBlobHeaderSize> blob_header(std::uint32_t width, std::uint32_t height) {
  std::array<std::uint8_t, kBlobHeaderSize> h{'Z', 'V', 'R', 'D', 1, 3, 0, 0};
  put_u32le(h.data() + 8, width);
  put_u32le(h.data() + 12, height);
  return h;
}

Status write_blob(const std::string& path, std::uint32_t width, std::uint32_t height,
                  const std::uint8_t* pixels, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{"create output blob " + path, os_error_text(errno)};
  BufferedFile out(fd);
  const auto header = blob_header(width, height);
  if (!out.write(header.data(), header.size()) || !out.write(pixels, size) || !out.flush() ||
      !out.close()) {
    return Error{os_error_text(errno), std::nullopt};
  }
  return success();
}

}  // namespace zv::raw_decoder
