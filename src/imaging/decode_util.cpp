#include "decode_util.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zelvio/core/utf8.h"
#include "zelvio/core/errors.h"

namespace zv::imaging::detail {

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(os_error_text(errno));
  std::vector<std::uint8_t> data;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.insert(data.end(), buf, buf + n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return fail(os_error_text(err));
  return data;
}

Result<std::vector<std::uint8_t>> read_file_prefix(const Source& source, std::size_t n) {
  if (const auto* b = source.bytes())
    return std::vector<std::uint8_t>(b->begin(), b->begin() + std::ptrdiff_t(std::min(n, b->size())));
  std::FILE* f = std::fopen(source.path().c_str(), "rb");
  if (!f) return fail(os_error_text(errno));
  std::vector<std::uint8_t> data(n);
  const std::size_t got = std::fread(data.data(), 1, n, f);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return fail(os_error_text(err));
  data.resize(got);
  return data;
}

FilePtr open_source(const Source& source) {
  std::FILE* f = nullptr;
  if (const auto* b = source.bytes()) {
    // Read only: the buffer is never written through the stream.
    static char empty = 0;
    void* data = b->empty() ? static_cast<void*>(&empty)
                            : static_cast<void*>(const_cast<std::uint8_t*>(b->data()));
    f = fmemopen(data, b->size(), "rb");
  } else {
    f = std::fopen(source.path().c_str(), "rb");
    if (f) std::setvbuf(f, nullptr, _IOFBF, 8192);
  }
  return FilePtr(f);
}

Result<SourceData> source_data(const Source& source) {
  SourceData d;
  if (const auto* b = source.bytes()) {
    d.bytes = *b;
    return d;
  }
  ZV_TRY(d.owned, read_whole_file(source.path()));
  d.bytes = d.owned;
  return d;
}

bool env_set_as_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && valid_utf8(v);
}

}  // namespace zv::imaging::detail

namespace zv::imaging {

Result<SourceFile> read_source_file(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO must be refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("pas un fichier ordinaire");
  SourceFile out{path, {}};
  // One read for the size announced, and more only if the file grew meanwhile.
  std::size_t done = 0;
  out.bytes.resize(std::size_t(st.st_size) + 1);
  for (;;) {
    if (done == out.bytes.size()) out.bytes.resize(done + std::max<std::size_t>(done / 2, 1 << 16));
    const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  out.bytes.resize(done);
  return out;
}

}  // namespace zv::imaging
