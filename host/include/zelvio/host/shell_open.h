// Showing folders and files in the desktop's file manager. Paths are passed as arguments,
// never through a shell. The file manager is asked through its D-Bus interface
// (org.freedesktop.FileManager1; whether a window already on the folder is reused is the file
// manager's choice), else the folder is handed to xdg-open. In the headless front end
// (no DISPLAY or WAYLAND_DISPLAY, or ZELVIO_HEADLESS_OPEN=1) requests are only recorded.
//
// Blocks the calling thread while the D-Bus call runs (a few seconds at most); the file
// manager itself is never waited for. Any thread may call.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::host {

struct OpenRequest {
  std::string kind;  // "folder", "reveal" (a file shown in its folder), "url"
  std::string target;
};

// Variables added to the environment of the children started for the request.
using ChildEnv = std::map<std::string, std::string>;

// Opens a folder in a file-manager window. Fails with the system's text when no program
// could be started.
Status open_folder(const std::filesystem::path& folder, const ChildEnv& env = {});
// Shows a file selected in its folder (without D-Bus: its folder is opened); the file itself
// is never opened.
Status reveal_file(const std::filesystem::path& file, const ChildEnv& env = {});
// The requests recorded by the headless front end, oldest first.
std::vector<OpenRequest> recorded_open_requests();
bool headless_open();

// "file://" and the absolute path, each byte outside the unreserved characters and "/"
// percent-encoded (so that "," cannot split a D-Bus array argument).
std::string file_uri(const std::filesystem::path& path);

}  // namespace zv::host
