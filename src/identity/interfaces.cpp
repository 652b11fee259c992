/*
 * Lists the machine's IPv4 and IPv6 interface addresses, either from the system or from an
 * environment override parsed into the same records. IPv4 values are converted to host byte order
 * on the way in and back to network order only for printing, so callers can apply masks with plain
 * integer arithmetic.
 */
#include "zelvio/identity/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zelvio/core/text.h"

namespace zv::identity {

bool is_virtual_interface(std::string_view name) {
  // Entries must be lower case, because only the name is lowered before the search. A match
  // anywhere counts, so "docker0" is virtual; "tap-" and "tap0" are spelled out so that a bare
  // "tap" inside another word does not match.
  static constexpr std::string_view kParts[] = {
      "virtualbox", "vmware",    "vmnet",    "hyper-v",   "vethernet", "docker",   "tap-", "tap0",
      "openvpn",    "wireguard", "zerotier", "tailscale", "bluetooth", "loopback", "wsl"};
  const std::string lower = ascii_lower_text(name);
  for (auto part : kParts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

std::string ipv4_text(in_addr_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<in_addr_t> parse_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece. The
// pieces are views into the input, which must outlive them.
static std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// One malformed entry fails the whole list.
Result<std::vector<InterfaceAddress>> parse_interface_list(std::string_view text) {
  if (text == "unavailable") return fail("liste des interfaces indisponible");
  std::vector<InterfaceAddress> out;
  for (auto entry : split(text, ';')) {
    // Lets a trailing ";" pass, and turns an empty text into an empty list.
    if (entry.empty()) continue;
    auto f = split(entry, ',');
    if (f.size() < 2 || f.size() > 4 || f[0].empty())
      return fail("interface mal décrite : " + std::string(entry));
    InterfaceAddress ia;
    ia.name = std::string(f[0]);
    // IPv4 is tried first; text that fails it is tried as IPv6 before being refused. An IPv4 entry
    // must bring its mask, the broadcast address is optional.
    if (auto a = parse_ipv4(f[1])) {
      ia.address = *a;
      if (f.size() < 3) return fail("masque manquant : " + std::string(entry));
      auto m = parse_ipv4(f[2]);
      if (!m) return fail("masque invalide : " + std::string(entry));
      ia.netmask = *m;
      if (f.size() == 4) {
        auto b = parse_ipv4(f[3]);
        if (!b) return fail("diffusion invalide : " + std::string(entry));
        ia.broadcast = *b;
      }
    } else {
      in6_addr a6{};
      if (::inet_pton(AF_INET6, std::string(f[1]).c_str(), &a6) != 1)
        return fail("adresse invalide : " + std::string(entry));
      ia.is_ipv4 = false;
      ia.ipv6_loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    }
    out.push_back(std::move(ia));
  }
  return out;
}

Result<std::vector<InterfaceAddress>> interface_addresses() {
  // A variable that is set but empty still counts as an override here, giving no interfaces.
  if (const char* o = std::getenv("ZELVIO_RECEIVER_INTERFACES")) return parse_interface_list(o);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address. An adapter with several addresses
    // appears once for each.
    if (!i->ifa_addr) continue;
    InterfaceAddress ia;
    ia.name = i->ifa_name ? i->ifa_name : "";
    if (i->ifa_addr->sa_family == AF_INET) {
      ia.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if (i->ifa_netmask)
        ia.netmask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      // The flag is tested first because the broadcast field shares storage with the peer address
      // of point-to-point links.
      if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
        ia.broadcast = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ia.is_ipv4 = false;
      ia.ipv6_loopback =
          IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    } else {
      // Other families, such as the AF_PACKET entries with hardware addresses, are left out.
      continue;
    }
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zv::identity
