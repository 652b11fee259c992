// Plain HTTP GET of a camera's description documents (libcurl), and the URL rules they need.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "zelvio/core/result.h"

namespace zv::camera_net {

struct HttpGetOptions {
  std::chrono::milliseconds timeout{5000};  // the whole request, connection to end of body
  std::size_t max_body = 1024 * 1024;       // a longer body fails the request
  bool fail_on_error_status = true;         // 400 to 599 fail
  bool no_proxy = false;
};

struct HttpText {
  long status = 0;
  // Decoded with the charset the Content-Type names (UTF-8 when none), undecodable bytes as
  // U+FFFD.
  std::string body;
};

// Fails with the client's error text; `*unreadable` tells a body that could not be read (too
// long) from a request that failed.
Result<HttpText> http_get_text(const std::string& url, const HttpGetOptions& options,
                               bool* unreadable = nullptr);

// Bytes in `charset` as UTF-8, undecodable bytes as U+FFFD; an unknown charset is read as UTF-8.
std::string decode_charset(const std::string& bytes, const std::string& charset);

struct UrlParts {
  std::string scheme;            // lower-case
  std::string host;              // as written; an IPv6 host keeps its brackets
  std::optional<unsigned> port;  // only when written
};

// An absolute URL; fails with the parser's text.
Result<UrlParts> parse_absolute_url(const std::string& text);
// `reference` resolved against `base` (an absolute reference stays as it is).
Result<std::string> resolve_url(const std::string& base, const std::string& reference);
// The host as a dotted IPv4 address, when it is one.
std::optional<std::string> ipv4_host(const std::string& host);
// The host as an IP address text (IPv4 dotted, IPv6 compressed without brackets).
std::optional<std::string> ip_host(const std::string& host);

}  // namespace zv::camera_net
