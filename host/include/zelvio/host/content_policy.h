// The content policy every page of the application carries (its Content-Security-Policy
// header). Scripts come only from the application (WebAssembly may compile); styles from the
// application and inline; images, connections and media only from the application, its own
// schemes, loopback and the configured servers, never from any origin at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::host {

// The scheme the embedded pages are served under: "zelvio-app://localhost/".
inline constexpr const char* kPageScheme = "zelvio-app";
inline constexpr const char* kPageOrigin = "zelvio-app://localhost";

// Origins ("https://host[:port]") the pages may reach beyond loopback: the update service.
std::vector<std::string> configured_servers();
// "scheme://host[:port]" of a URL, or empty when it has none.
std::string url_origin(std::string_view url);
std::string content_policy(const std::vector<std::string>& servers);

}  // namespace zv::host
