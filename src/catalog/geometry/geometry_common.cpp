/*
 * Resolves path text from photo rows against the catalogue root, and probes files for their pixel
 * size and presence.
 */
#include "geometry_common.h"

#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/imaging/decode.h"

namespace zv::geometry {

Result<std::optional<fs::path>> confined_path(const fs::path& root,
                                              const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::optional<fs::path>{};
  ZV_TRY(fs::path p, catalog::resolve_inside_root(root, *stored));
  return std::optional<fs::path>{std::move(p)};
}

Result<std::pair<std::uint32_t, std::uint32_t>> image_size(const fs::path& path) {
  return imaging::read_image_dimensions(path);
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Both calls take an error_code, so a failed lookup gives false where the other overloads would
  // throw.
  return !ec && fs::exists(path, ec);
}

}  // namespace zv::geometry
