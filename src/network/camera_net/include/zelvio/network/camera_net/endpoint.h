// Addresses that the camera subsystem reads from its settings: where the FTP server listens,
// where the route probe and the SSDP searches go. Each has a default and an environment
// variable ("address:port", IPv4) that tests point at loopback.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "zelvio/core/result.h"

namespace zv::camera_net {

struct Endpoint {
  std::string address;  // dotted IPv4
  std::uint16_t port = 0;
  sockaddr_in sockaddr() const;
  std::string text() const { return address + ":" + std::to_string(port); }
};

// "a.b.c.d:port" as an endpoint; fails with a short French text.
Result<Endpoint> parse_endpoint(const std::string& text);

// The endpoint in variable `env` when set and not empty, else the default. A value that does
// not read fails.
Result<Endpoint> endpoint_setting(const char* env, const char* default_address,
                                  std::uint16_t default_port);

}  // namespace zv::camera_net
