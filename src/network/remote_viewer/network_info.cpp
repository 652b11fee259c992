#include "remote_internal.h"

namespace zv::remote {

Result<PairingNetwork> default_network_info(std::uint16_t) {
  return fail("Informations réseau indisponibles");
}

}  // namespace zv::remote
