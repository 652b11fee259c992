// Where this workstation is on the network, and the five identity commands. Any thread or task
// may call these; each blocks only for short system calls.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::network {

// Where this workstation is: its local address, the caller's port, its MAC and host name.
struct NetworkInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string mac;
  std::string pc_name;
  ordered_json to_json() const;  // "host", "port", "mac", "pcName"
};
// The three values in that order; the first failure ends it with its message.
Result<NetworkInfo> get_network_info_body(std::uint16_t port);

// The five identity commands (get_local_ip, get_mac_address, get_hostname, get_network_info,
// get_hardware_id).
void register_identity_commands(cmd::Registry& r);

}  // namespace zv::network
