// One line from the page's socket, as the bridge reads it before acting on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::host::read_request_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
