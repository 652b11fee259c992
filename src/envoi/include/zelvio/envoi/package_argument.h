// Recognises a case package file among command-line arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/sync.h"

namespace zv::envoi {

// The first argument whose extension is "zelvio" (any letter case) and that names an existing
// regular file; the program's own path, first in the list, is examined like the others.
std::optional<std::filesystem::path> find_package_argument(const std::vector<std::string>& args);

// The case package file named on the first command line, until the page takes it.
struct EnvoiDemarrage {
  Mutex<std::optional<std::filesystem::path>> path;
};

// The kept path, once; nothing afterwards (and nothing when the lock is poisoned).
std::optional<std::filesystem::path> take_startup_package(EnvoiDemarrage& state);

}  // namespace zv::envoi
