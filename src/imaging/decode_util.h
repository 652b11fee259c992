// Small helpers shared by the decoders and readers of this folder (not a public header).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/source.h"

namespace zv::imaging::detail {

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The whole file; the failure is the system's message ("No such file or directory (os error 2)").
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// At most the first `n` bytes of the source.
Result<std::vector<std::uint8_t>> read_file_prefix(const Source& source, std::size_t n);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A stream over the source's bytes when it has them, else over the file; null (errno set) when
// the file cannot be opened.
FilePtr open_source(const Source& source);

// The whole content of a source: a view of the bytes it has, or the file read now.
struct SourceData {
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> bytes;
};
Result<SourceData> source_data(const Source& source);

// An environment variable that is set to valid UTF-8 (the empty value included).
bool env_set_as_text(const char* name);

}  // namespace zv::imaging::detail
