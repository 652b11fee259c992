/*
 * Builds the Content-Security-Policy text for the pages and reduces URLs to their origin. The
 * given servers are appended as they stand to the image and connection sources only, so each must
 * already be a valid source expression.
 */
#include "zelvio/host/content_policy.h"

namespace zv::host {
namespace {

// Loopback under every name it has; ws: is allowed nowhere else.
std::string loopback(std::initializer_list<const char*> schemes) {
  std::string out;
  // Each scheme is paired with each host and any port; the leading space lets the result follow
  // another source directly.
  for (const char* s : schemes)
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"})
      out += std::string(" ") + s + "://" + h + ":*";
  return out;
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3) return {};
  return std::string(origin);
}

std::string content_policy(const std::vector<std::string>& servers) {
  std::string remote;
  for (const auto& s : servers) remote += " " + s;
  const std::string self = "'self'";
  std::string p;
  p += "default-src " + self + ";";
  p += " script-src " + self + " 'wasm-unsafe-eval';";
  p += " style-src " + self + " 'unsafe-inline';";
  p += " img-src " + self + " asset: preview: data:" + loopback({"http", "https"}) + remote + ";";
  p += " connect-src " + self + " preview: asset:" + loopback({"http", "https", "ws", "wss"}) +
       remote + ";";
  p += " media-src " + self + " asset: blob:;";
  p += " frame-src " + self + " blob:;";
  p += " worker-src " + self + " blob:";
  return p;
}

}  // namespace zv::host
