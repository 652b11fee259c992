/*
 * Reduces a path or arbitrary name to a plain ASCII file name of limited length, or to the
 * caller's fallback when nothing is left.
 */
#include "zelvio/imaging/safe_names.h"

namespace zv::imaging {

static bool safe_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ' ';
}

std::string safe_base_name(std::string_view name, std::string_view fallback) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
  for (unsigned char c : name) out.push_back(safe_char(c) ? char(c) : '_');
  // No hidden files and no "." / "..": a leading dot never survives.
  std::size_t first = out.find_first_not_of(". ");
  out = first == std::string::npos ? "" : out.substr(first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  constexpr std::size_t kMax = 200;
  if (out.size() > kMax) {
    // Keeps a short extension, 16 bytes at most with its dot: 250 bytes ending in ".jpeg" become
    // the first 195 plus those 5.
    auto dot = out.rfind('.');
    std::string ext = (dot != std::string::npos && out.size() - dot <= 16) ? out.substr(dot) : "";
    out = out.substr(0, kMax - ext.size()) + ext;
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

}  // namespace zv::imaging
