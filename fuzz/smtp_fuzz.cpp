// An SMTP server's side of a sending, in the pieces the transfer library hands over (their
// size taken from the first byte), split into replies and read for the end-of-data reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "smtp_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  zv::email::SmtpReplyReader reader;
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  (void)reader.end_of_data_reply();
  return 0;
}
