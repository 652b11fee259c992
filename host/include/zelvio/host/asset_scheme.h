// The asset scheme: files of the open catalogue and of the per-user cache for the page's
// images and media, as asset://localhost/<percent-encoded absolute path>. A path is resolved
// canonically (links and ".." followed) and served only when it lies inside one of the
// allowed folders and the file then opened lies inside that same folder too (a link put in the
// name's place between the two is not followed out of it): 403 otherwise, 404 when there is no
// such regular file.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "zelvio/host/app.h"
#include "zelvio/host/call.h"

namespace zv::host {

inline constexpr const char* kAssetScheme = "asset";

// Folders besides the per-user cache (the open catalogue's root); asked on every request, from
// any thread.
using AssetRoots = std::function<std::vector<std::filesystem::path>()>;

void set_asset_roots(AssetRoots roots);
// For a root that must not be a link: where the folder `folder` really is, when it is a folder
// and not a link at the moment it is opened; nothing otherwise. Handed over in this form, the
// root stays the folder that was checked even if a link takes its name afterwards.
std::optional<std::filesystem::path> folder_not_link(const std::filesystem::path& folder);
// The scheme's handler (registered by the builder for both front ends).
void serve_asset(App app, SchemeRequest req, SchemeResponder respond);
// "%2Fhome%2Fa%20b.jpg" → "/home/a b.jpg"; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zv::host
