// What a phone or tablet sends after its WebSocket upgrade: frames, read by the library with the
// sessions' own settings (message limit, no library timeouts), each text message then given to
// the phone's and the tablet's readers. An in-memory stream stands in for the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "zelvio/network/remote_viewer/remote_session.h"
#include "zelvio/network/ws_server/ws_messages.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The phone and tablet sessions' limit on one message.
constexpr std::size_t kMessageLimit = 1024 * 1024;

const auto g_state = std::make_shared<zv::remote_viewer::RemoteViewerState>();

http::request<http::empty_body> upgrade_head() {
  http::request<http::empty_body> head{http::verb::get, "/ws", 11};
  head.set(http::field::host, "127.0.0.1:9001");
  head.set(http::field::upgrade, "websocket");
  head.set(http::field::connection, "Upgrade");
  head.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  head.set(http::field::sec_websocket_version, "13");
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  beast::test::stream server(io), client(io);
  server.connect(client);
  websocket::stream<beast::test::stream&> ws(server);
  ws.read_message_max(kMessageLimit);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  beast::error_code ec;
  ws.accept(upgrade_head(), ec);
  if (ec) std::abort();
  server.append(beast::string_view(reinterpret_cast<const char*>(data), size));
  server.close_remote();  // the input ends there
  zv::remote_viewer::TabletSession session;
  session.token = "fuzz";
  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) break;
    if (ws.got_text()) {
      const std::string text = beast::buffers_to_string(buffer.data());
      (void)zv::ws_server::read_incoming_ws_message(text);
      (void)zv::remote_viewer::read_hello(text);
      zv::remote_viewer::handle_tablet_text(*g_state, session, text);
    }
    buffer.consume(buffer.size());
  }
  return 0;
}
