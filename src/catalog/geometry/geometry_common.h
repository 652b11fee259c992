// Pieces the geometry and proxy commands share: their log target, the printing of optional
// values, stored paths confined to the catalogue root, and image sizes read from headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelvio/core/result.h"

namespace zv::geometry {

namespace fs = std::filesystem;

inline constexpr const char* kCommandsLog = "zelvio_lib::catalog::commands";

// "Some(5)" or "None", as the logs print optional values.
template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return "Some(\"" + *v + "\")";
  else
    return "Some(" + std::to_string(*v) + ")";
}

// A stored path from a photo row as a file inside the catalogue root: none for NULL or "";
// "Chemin hors du catalogue : <text>" for a text that leads outside the root.
Result<std::optional<fs::path>> confined_path(const fs::path& root,
                                              const std::optional<std::string>& stored);

// Width and height from the file's header (RAW originals through the RAW decoder program).
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(const fs::path& path);

// Whether the file's metadata can be read (a missing or unreachable file gives false).
bool file_exists(const fs::path& path);

}  // namespace zv::geometry
