// The path rules of the step that makes stored media paths relative to the catalogue root.
// Stored paths may come from a Windows workstation, so '\' counts as a separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::catalog::migrations {

// The value with every '\' replaced by '/'.
std::string normalise_separators(std::string_view path);

// On a normalised path: a leading '/' (this also covers network paths, "//server/share"), or any
// character followed by ':' (a drive form).
bool is_absolute_path(std::string_view normalised);

// The part of a normalised absolute path below the root, without leading '/', in the letter
// case of the path; the root's trailing '/' are ignored and the comparison ignores letter case
// (Unicode simple lower-case mapping). Nothing when the path is not under the root, or is the
// root itself.
std::optional<std::string> relative_to_root(std::string_view normalised, std::string_view root);

}  // namespace zv::catalog::migrations
