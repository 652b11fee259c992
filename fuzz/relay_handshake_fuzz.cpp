// The relay's answer to a tunnel's upgrade request, read by the library as the tunnel reads it
// (an in-memory stream in place of the connection, on the tunnel's own I/O loop), and the
// outcome the tunnel makes of it: a refusal's code from its body, or the failure. (An accepted
// upgrade needs the answer to the request's random key: the frames after it are the library's
// and are carried as opaque bytes.)
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>

#include "handshake.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A Content-Length over the library's 8 MiB limit for answers: the library still reserves the
// whole body for it, which throws out of its handler in the program (the tunnel's loop takes
// that, see the tunnel tests) but aborts under the sanitizer, so such answers are left out.
bool over_body_limit(std::string_view in) {
  const std::string_view head = in.substr(0, in.find("\r\n\r\n"));
  constexpr std::string_view kField = "content-length:";
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (line.size() < kField.size()) continue;
    bool named = true;
    for (std::size_t i = 0; i < kField.size() && named; ++i)
      named = std::tolower(static_cast<unsigned char>(line[i])) == kField[i];
    if (!named) continue;
    std::uint64_t value = 0;
    for (char c : line.substr(kField.size())) {
      if (c < '0' || c > '9') {
        value = 0;
        continue;
      }
      value = value * 10 + std::uint64_t(c - '0');
      if (value > 8 * 1024 * 1024) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (over_body_limit(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  boost::asio::io_context io;
  beast::test::stream local(io), relay(io);
  local.connect(relay);
  local.append(beast::string_view(reinterpret_cast<const char*>(data), size));
  local.close_remote();  // the answer ends there
  websocket::stream<beast::test::stream&> ws(local);
  websocket::response_type res;
  res.result(0u);
  ws.async_handshake(
      res, "relay.test:443", "/client?receiver_id=r-1",
      [&res](const beast::error_code& ec) { (void)zv::tunnel::handshake_outcome(false, ec, res); });
  zv::tunnel::run_io(io);
  return 0;
}
