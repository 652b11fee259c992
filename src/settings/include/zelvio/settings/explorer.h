// Showing a folder to the user in the desktop's file manager, and telling whether a path
// exists. Both run on the calling thread.
#pragma once

#include <string>

#include "zelvio/core/result.h"

namespace zv::settings {

// Shows the folder at `path`; a path that names a file shows its folder with the file
// selected, and the file is never opened. A path that does not exist is still handed to the
// file manager. Fails with "Erreur ouverture dossier: " and the system's text when no program
// could be started. Blocks while the file manager is asked (a few seconds at most).
Status open_in_explorer(const std::string& path);

// True when the file system can describe the path (following links); false on any error,
// for an empty path and for a path holding a NUL byte.
bool path_exists(const std::string& path);

}  // namespace zv::settings
