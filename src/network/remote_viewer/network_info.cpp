/*
 * Fetches the workstation's network details and repacks them as the PairingNetwork used in pairing
 * payloads, handing a failed lookup to the caller.
 */
#include "remote_internal.h"
#include "zelvio/network/identity.h"

namespace zv::remote_viewer {

Result<PairingNetwork> default_network_info(std::uint16_t port) {
  ZV_TRY(network::NetworkInfo info, network::get_network_info_body(port));
  return PairingNetwork{std::move(info.host), info.port, std::move(info.mac),
                        std::move(info.pc_name)};
}

}  // namespace zv::remote_viewer
