// The workstation's network interface addresses, as discovery reads them, and the test that
// tells virtual and VPN adapters by name. Camera discovery uses both.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::identity {

// One address of one adapter. IPv4 entries carry their netmask, and the broadcast address when
// the system reports one; IPv6 entries carry only `ipv6`.
struct InterfaceAddress {
  std::string name;
  bool is_ipv4 = true;
  in_addr_t address = 0;  // host byte order
  in_addr_t netmask = 0;
  std::optional<in_addr_t> broadcast;
  bool ipv6_loopback = false;
};

// True for virtual machine, container, VPN, Bluetooth and loopback adapters (ASCII
// case-insensitive match of known name parts).
bool is_virtual_interface(std::string_view name);

// The system's list (getifaddrs), in its order. The environment variable
// ZELVIO_RECEIVER_INTERFACES replaces it, so that tests never see a real LAN: entries
// separated by ";", each "name,address[,netmask[,broadcast]]" (IPv4 dotted, or IPv6 text);
// set but empty means "no interfaces", and the value "unavailable" makes the reading fail.
Result<std::vector<InterfaceAddress>> interface_addresses();

// Parses the override's text; exposed for tests.
Result<std::vector<InterfaceAddress>> parse_interface_list(std::string_view text);

std::string ipv4_text(in_addr_t host_order);
std::optional<in_addr_t> parse_ipv4(std::string_view text);

}  // namespace zv::identity
