// The relay's answer to a tunnel's upgrade request, read by the library as the tunnel reads it
// (an in-memory stream in place of the connection), and the outcome the tunnel makes of it:
// a refusal's code from its body, or the failure. (An accepted upgrade needs the answer to the
// request's random key: the frames after it are the library's and are carried as opaque bytes.)
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>

#include "handshake.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  beast::test::stream local(io), relay(io);
  local.connect(relay);
  local.append(beast::string_view(reinterpret_cast<const char*>(data), size));
  local.close_remote();  // the answer ends there
  websocket::stream<beast::test::stream&> ws(local);
  websocket::response_type res;
  res.result(0u);
  beast::error_code ec;
  ws.handshake(res, "relay.test:443", "/client?receiver_id=r-1", ec);
  (void)zv::tunnel::handshake_outcome(false, ec, res);
  return 0;
}
