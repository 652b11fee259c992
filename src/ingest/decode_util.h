// Small helpers shared by the decoders and readers of this folder (not a public header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::ingest::detail {

// The extension of the last path component, ASCII lower-cased; none when there is no dot after
// the first character of the name, or when the extension is not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The whole file; the failure is the system's message ("No such file or directory (os error 2)").
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// At most the first `n` bytes of the file.
Result<std::vector<std::uint8_t>> read_file_prefix(const std::filesystem::path& path,
                                                   std::size_t n);

// A path as its debug form shows it: between double quotes, backslashes and quotes escaped,
// control characters as \n, \t, \r or \u{..}, bytes that are not UTF-8 as \x...
std::string debug_quoted(std::string_view text);

// An environment variable that is set to valid UTF-8 (the empty value included).
bool env_set_as_text(const char* name);

}  // namespace zv::ingest::detail
