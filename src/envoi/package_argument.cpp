/*
 * Picks a package file out of command-line arguments, and hands the path kept at startup to its
 * first taker under a mutex.
 */
#include "zelvio/envoi/package_argument.h"

#include <strings.h>

#include <utility>

namespace zv::envoi {

std::optional<std::filesystem::path> find_package_argument(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::filesystem::path p(a);
    auto ext = p.extension().string();
    // 7 counts the dot; strcasecmp alone would stop at an embedded NUL.
    if (ext.size() != 7 || ::strcasecmp(ext.c_str(), ".zelvio") != 0) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> take_startup_package(EnvoiDemarrage& state) {
  auto guard = state.path.lock();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

}  // namespace zv::envoi
