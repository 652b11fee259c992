// The workstation's identity on the network: its machine identifier and its host name.
// Any thread or task may call these; each blocks only for short system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/dispatch/command.h"

namespace zv::network {

// The machine identifier, 36 upper-case hex characters in groups 8-4-4-4-12. Read from the
// firmware's SMBIOS table (ZELVIO_SMBIOS_TABLE, default /sys/firmware/dmi/tables/DMI) when it
// can be read, which on most systems needs root, else from the systemd machine identifier
// (ZELVIO_MACHINE_ID, default /etc/machine-id). The first success is kept for the whole
// process and later calls neither read nor log; failures are not kept.
Result<std::string> get_hardware_id_body();

// The computer's host name exactly as the system gives it. Fails with
// "Erreur lors de la récupération du hostname: …" or, for a name that is not valid UTF-8,
// "Le hostname contient des caractères invalides".
Result<std::string> get_hostname_body();

// The hardware address of the first network adapter, in the system's order, whose six bytes
// are not all zero (loopback is passed over), as "00:1A:2B:3C:4D:5E". Fails with "Aucune
// adresse MAC trouvée" or "Erreur lors de la récupération MAC: Internal API error".
Result<std::string> get_mac_address_body();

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

// The system UUID of a raw firmware table: an 8-byte header (not interpreted) followed by the
// SMBIOS structures. Fails with "Buffer SMBIOS trop court" or
// "Structure SMBIOS Type 1 introuvable".
Result<std::string> smbios_system_uuid(std::string_view raw);

}  // namespace zv::network
