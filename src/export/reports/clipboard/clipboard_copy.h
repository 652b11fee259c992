// Photos of the catalogue copied to the clipboard: the original file itself, or the photo
// rendered with its edits as a JPEG in the per-user cache folder "clipboard"; one photo also
// as a picture of at most 4096 pixels on its longer side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "photo_source.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::reports {

struct ClipboardOriginal {
  std::filesystem::path path;
  std::uint32_t orientation = 1;
};
struct ClipboardProcessed {
  PhotoSource source;
  std::string original_filename;
};
struct ClipboardItem {
  std::string name;  // the photo's original_filename, before its messages
  std::variant<ClipboardOriginal, ClipboardProcessed> kind;
};

struct ClipboardCopyResult {
  std::string file_name;
  std::uint32_t width = 0, height = 0;
  ordered_json to_json() const;
};
struct ClipboardBatchResult {
  std::uint64_t copied = 0;
  std::optional<std::string> file_name;
  std::vector<std::string> skipped;
  ordered_json to_json() const;
};

// The stem of the JPEG named after a photo's original file name.
std::string clipboard_stem(const std::string& original_filename);
std::string sanitize_file_stem(const std::string& text);

struct DownscaledPicture {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};
Result<DownscaledPicture> downscale_for_clipboard(const std::vector<std::uint8_t>& rgba,
                                                  std::uint32_t width, std::uint32_t height);

}  // namespace zv::reports
