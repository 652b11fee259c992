// The workstation's identity: its machine identifier, host name and hardware address.
// Any thread or task may call these; each blocks only for short system calls.
#pragma once

#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::identity {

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

// The system UUID of a raw firmware table: an 8-byte header (not interpreted) followed by the
// SMBIOS structures. Fails with "Buffer SMBIOS trop court" or
// "Structure SMBIOS Type 1 introuvable".
Result<std::string> smbios_system_uuid(std::string_view raw);

}  // namespace zv::identity
