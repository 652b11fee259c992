// One datagram from the network, read as a capture-token message and as the token's settings
// file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto msg = zv::capture_token::parse_token_msg(bytes)) (void)msg->to_json().dump();
  (void)zv::capture_token::parse_capture_token_config(bytes);
  return 0;
}
