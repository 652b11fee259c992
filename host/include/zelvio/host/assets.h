// The embedded pages of the front end, served from memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::host {

struct Asset {
  std::string_view mime;
  std::string_view data;
};
// "/" gives index.html; "splashscreen.html" and "/splashscreen.html" the splash page.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace zv::host
