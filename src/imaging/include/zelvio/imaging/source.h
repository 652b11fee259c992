// A source file as the readers and decoders of this folder take it: by its path, or read whole
// once (read_source_file), in which case every reader given it works on those bytes and never
// opens the file again, so that what an import decodes, hashes and copies is one content even
// when the file changes under it. The RAW decoder program and the libraries that only read
// files (TIFF, GIF, OpenEXR, AVIF) still open the path.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::imaging {

struct SourceFile {
  std::filesystem::path path;  // its name still gives the type
  std::vector<std::uint8_t> bytes;
};

// The whole file, read once. Fails with the system's text ("No such file or directory (os error
// 2)"); a file that is not a regular one is refused before it is read.
Result<SourceFile> read_source_file(const std::filesystem::path& path);

// A view that the readers take; it must not outlive the SourceFile it was made from.
class Source {
 public:
  template <class P>
  requires std::constructible_from<std::filesystem::path, const P&> Source(const P& path)
      : path_(path) {}
  Source(const SourceFile& file) : path_(file.path), bytes_(&file.bytes) {}

  const std::filesystem::path& path() const { return path_; }
  // The bytes already read, or null when the readers are to open the path.
  const std::vector<std::uint8_t>* bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  const std::vector<std::uint8_t>* bytes_ = nullptr;
};

}  // namespace zv::imaging
