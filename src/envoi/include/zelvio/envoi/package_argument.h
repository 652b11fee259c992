// Recognises a case package file among command-line arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::envoi {

// The first argument whose extension is "zelvio" (any letter case) and that names an existing
// regular file; the program's own path, first in the list, is examined like the others.
std::optional<std::filesystem::path> find_package_argument(const std::vector<std::string>& args);

}  // namespace zv::envoi
