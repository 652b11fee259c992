/*
 * Loads an image source, which is either bytes in memory or a file on disk, as a vector, a span or
 * a stdio stream, and checks or repairs UTF-8 text. Bytes that a source already holds are
 * preferred, and its path is opened only without them. The read loops retry when a signal
 * interrupts them, take a read of 0 as the end and trim the vector to what arrived, so its length
 * matches the bytes read even if the file changes size meanwhile.
 */
#include "decode_util.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/utf8.h"

namespace zv::imaging::detail {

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
    // Skips a single byte, so decoding resumes at the very next one: the bytes 41 FF 42 become A,
    // U+FFFD, B.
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

// Straight into the vector: a photo is held once, not twice, while it is read.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  ZV_TRY(RegularFile file, RegularFile::open(path));
  std::vector<std::uint8_t> data(static_cast<std::size_t>(file.size()));
  std::size_t got = 0;
  std::uint8_t more[8192];  // past the size it had when opened: the file grew
  for (;;) {
    const bool inside = got < data.size();
    const ssize_t n = inside ? ::read(file.fd(), data.data() + got, data.size() - got)
                             : ::read(file.fd(), more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    // Here got equals data.size(), so appending n bytes and adding n to got keeps the two equal.
    if (!inside) data.insert(data.end(), more, more + n);
    got += std::size_t(n);
  }
  data.resize(got);
  return data;
}

Result<std::vector<std::uint8_t>> read_file_prefix(const Source& source, std::size_t n) {
  if (const auto* b = source.bytes())
    return std::vector<std::uint8_t>(b->begin(),
                                     b->begin() + std::ptrdiff_t(std::min(n, b->size())));
  ZV_TRY(RegularFile file, RegularFile::open(source.path()));
  std::vector<std::uint8_t> data(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(file.fd(), data.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(os_error_text(errno));
    if (r == 0) break;
    got += std::size_t(r);
  }
  data.resize(got);
  return data;
}

FilePtr open_source(const Source& source) {
  std::FILE* f = nullptr;
  if (const auto* b = source.bytes()) {
    // Read only: the buffer is never written through the stream.
    static char empty = 0;
    // An empty vector may return a null data(), which fmemopen takes as a request to allocate its
    // own buffer, so a static byte supplies the address while the size stays 0.
    void* data = b->empty() ? static_cast<void*>(&empty)
                            : static_cast<void*>(const_cast<std::uint8_t*>(b->data()));
    f = fmemopen(data, b->size(), "rb");
  } else {
    f = fopen_regular(source.path());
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
  // The span points into the heap buffer of owned. Moving a SourceData keeps that buffer and the
  // span valid, but a copy's span would still point into the original.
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
  ZV_TRY(RegularFile file, RegularFile::open(path));
  SourceFile out{path, {}};
  // One read for the size announced, and more only if the file grew meanwhile.
  std::size_t done = 0;
  // The extra byte lets the end be seen without growing: for 1000 bytes the first read can fill
  // 1000 of 1001, and the next asks for 1 and gets 0.
  out.bytes.resize(std::size_t(file.size()) + 1);
  for (;;) {
    if (done == out.bytes.size()) out.bytes.resize(done + std::max<std::size_t>(done / 2, 1 << 16));
    const ssize_t n = ::read(file.fd(), out.bytes.data() + done, out.bytes.size() - done);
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
