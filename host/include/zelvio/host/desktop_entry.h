// The desktop's launcher entry of the program, zelvio.desktop in the user's applications
// folder, registered as the default handler of "zelvio://" links, so that the desktop starts
// the program (a second launch) for each link it opens.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::host {

inline constexpr const char* kDesktopEntryName = "zelvio.desktop";
inline constexpr const char* kSchemeHandlerType = "x-scheme-handler/zelvio";

// One argument of an Exec line: quoted when it holds a reserved character, "%" doubled, and
// written as a string value (backslashes doubled once more).
std::string desktop_exec_argument(std::string_view arg);
std::string desktop_entry_text(const std::filesystem::path& program);
// mimeapps.list with `type` defaulting to `entry` in [Default Applications], the rest kept.
std::string with_default_handler(std::string_view mimeapps, std::string_view type,
                                 std::string_view entry);

// Writes the entry and the default-handler line when missing or stale (each file replaced
// whole through a temporary name); true when something was written.
Result<bool> install_desktop_entry(const std::filesystem::path& program);

}  // namespace zv::host
