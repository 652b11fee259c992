// Paths that come from catalogue rows are not trusted: a row may have been written by another
// workstation, a case package or a damaged database. Every file this store reads, copies or
// deletes on a row's word goes through these checks first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// A stored path counts as absolute when it begins with '/' or '\' or has ':' as its second
// character (a Windows drive).
bool is_stored_absolute(std::string_view stored);

// The file a stored path names: a relative text is joined to `root`, an absolute one is taken
// as it is; '\' counts as a separator (rows may come from Windows workstations). Fails, with
// "Chemin hors du catalogue : <text>", when the text is empty, holds a NUL, is a drive path, or
// does not lie strictly inside `root` once "." and ".." are folded away. No file is touched.
Result<fs::path> resolve_inside_root(const fs::path& root, std::string_view stored);

// True when `id` can serve as one folder name: not empty, no '/', '\', ':' or NUL, and neither
// "." nor "..".
bool is_plain_component(std::string_view id);

// True when `path` lies strictly below `base`, comparing their lexically normal forms.
bool is_strictly_inside(const fs::path& base, const fs::path& path);

// The folder of cached thumbnails ($XDG_CACHE_HOME/<app id>/thumbnails), or nothing when the
// cache folder cannot be determined.
std::optional<fs::path> thumbnail_cache_dir();

// The text with every letter in Unicode simple lower case, for telling apart names on file
// systems that ignore letter case. Invalid UTF-8 bytes are kept as they are.
std::string fold_case(std::string_view text);

}  // namespace zv::catalog
