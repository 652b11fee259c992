// Showing folders and files in the desktop's file manager, and opening URLs. Paths are passed
// as arguments, never through a shell. In the headless front end (no DISPLAY or
// WAYLAND_DISPLAY, or ZELVIO_HEADLESS_OPEN=1) requests are only recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::host {

struct OpenRequest {
  std::string kind;  // "folder", "reveal" (a file shown in its folder), "url"
  std::string target;
};

// Opens a folder in a file-manager window.
Status open_folder(const std::filesystem::path& folder);
// Shows a file selected in its folder; the file itself is never opened.
Status reveal_file(const std::filesystem::path& file);
// The requests recorded by the headless front end, oldest first.
std::vector<OpenRequest> recorded_open_requests();
bool headless_open();

}  // namespace zv::host
