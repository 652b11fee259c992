// One mDNS datagram, as the querier reads the answers it receives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelvio/network/mdns/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> msg(data, data + size);
  (void)zv::mdns::parse_response(msg);
  return 0;
}
