/*
 * Judges stored paths and identifiers by their text, without reading the disk, before they name
 * anything under a catalogue folder. A stored path is unified, joined to the root when relative,
 * then put to the component-by-component containment test, which the folder clean-up relies on
 * too.
 */
#include "zelvio/catalog/store/catalog_paths.h"

#include <vector>

#include "zelvio/core/stored_path.h"
#include "zelvio/core/utf8.h"
#include "zelvio/host/paths.h"

namespace zv::catalog {

namespace {

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal()) out.push_back(c);
  // A trailing separator leaves an empty last element.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

bool is_stored_absolute(std::string_view s) { return is_absolute_stored_path(s); }

bool is_strictly_inside(const fs::path& base, const fs::path& path) {
  const auto b = components(base);
  const auto p = components(path);
  // An empty base would be a prefix of any path, and the base itself does not count as inside.
  // Whole components are compared below, so /c/media2/x is not inside /c/media.
  if (b.empty() || p.size() <= b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return false;
  // A path that folds to ".." below the base climbed out of it.
  for (std::size_t i = b.size(); i < p.size(); ++i)
    if (p[i] == "..") return false;
  return true;
}

Result<fs::path> resolve_inside_root(const fs::path& root, std::string_view stored) {
  auto refused = [&] { return fail("Chemin hors du catalogue : " + std::string(stored)); };
  if (stored.empty() || stored.find('\0') != std::string_view::npos) return refused();
  std::string text(stored);
  for (char& c : text)
    if (c == '\\') c = '/';
  // A drive form such as C:/x has no leading slash and would otherwise be joined to the root as a
  // relative name.
  if (text.size() >= 2 && text[1] == ':') return refused();
  const fs::path candidate = text[0] == '/' ? fs::path(text) : root / text;
  if (!is_strictly_inside(root, candidate)) return refused();
  return candidate.lexically_normal();
}

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length keeps the NUL in the set: without it the literal would end just before.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<fs::path> thumbnail_cache_dir() {
  auto cache = host::app_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "thumbnails";
}

std::string fold_case(std::string_view text) {
  return simple_lower_case_utf8(text, Utf8Reading::continuation_checked);
}

}  // namespace zv::catalog
