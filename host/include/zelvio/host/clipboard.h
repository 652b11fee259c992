// The clipboard: a picture with the file it comes from, or files alone. Each write replaces
// the whole clipboard and offers the picture as "image/png" and the files as "text/uri-list"
// and "x-special/gnome-copied-files" with "copy" (a paste copies the files, never moves them).
// The desktop front end hands the content to a clipboard manager when the program ends, so
// that it outlives the program; the headless front end only records what was written.
//
// Blocks until the content is in place; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/host/call.h"

namespace zv::host {

struct ClipboardPicture {
  Bytes rgb;  // 3 bytes a pixel, rows top to bottom without padding
  std::uint32_t width = 0, height = 0;
};

struct ClipboardWrite {
  std::optional<ClipboardPicture> picture;
  std::vector<std::filesystem::path> files;
};

// Fails with a French message when the picture is empty or its pixels are too few.
Status clipboard_set_image_and_file(Bytes rgb, std::uint32_t width, std::uint32_t height,
                                    const std::filesystem::path& file);
// Fails when there is no file.
Status clipboard_set_files(const std::vector<std::filesystem::path>& files);

// "file:///…" of each file, each line ended by CR LF.
std::string clipboard_uri_list(const std::vector<std::filesystem::path>& files);
// "copy", then the file URIs, one a line.
std::string clipboard_copied_files(const std::vector<std::filesystem::path>& files);

// The last write, as the headless front end recorded it.
std::optional<ClipboardWrite> recorded_clipboard();
// The desktop front end's writer; none: record.
using ClipboardBackend = std::function<Status(const ClipboardWrite&)>;
void set_clipboard_backend(ClipboardBackend backend);

}  // namespace zv::host
