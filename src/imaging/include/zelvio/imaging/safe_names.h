// File names that come from outside (a camera's URL, an upload's name) reduced to something
// safe to join to a folder.
#pragma once

#include <string>
#include <string_view>

namespace zv::imaging {

// The last path component (after "/" or "\"), with every byte outside [A-Za-z0-9._-] (and
// spaces) replaced by "_", leading dots removed, and at most 200 bytes kept (the extension
// preserved). Gives `fallback` when nothing usable remains ("", ".", "..").
std::string safe_base_name(std::string_view outside_name, std::string_view fallback = "image");

}  // namespace zv::imaging
