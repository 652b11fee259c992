/*
 * Splits and checks "address:port" text, from a caller or an environment variable, and turns the
 * resulting Endpoint into the IPv4 structure that socket calls take.
 */
#include "zelvio/network/camera_net/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace zv::camera_net {

sockaddr_in Endpoint::sockaddr() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Socket structures hold the port in network byte order; Endpoint keeps it in host order.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

Result<Endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("adresse sans port: " + text);
  Endpoint e;
  e.address = text.substr(0, colon);
  in_addr probe{};
  if (::inet_pton(AF_INET, e.address.c_str(), &probe) != 1)
    return fail("adresse IPv4 invalide: " + text);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // The digits must run to the end of the text: "80x" stops early and fails, as do an empty port
  // and 65536, so the narrowing below loses nothing.
  if (ec != std::errc() || end != last || first == last || value > 65535)
    return fail("port invalide: " + text);
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

Result<Endpoint> endpoint_setting(const char* env, const char* default_address,
                                  std::uint16_t default_port) {
  if (const char* v = std::getenv(env); v && *v) return parse_endpoint(v);
  return Endpoint{default_address, default_port};
}

}  // namespace zv::camera_net
