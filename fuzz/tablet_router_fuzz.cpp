// A tablet's request to the /remote/ routes: the head as the library reads it, then the tablet
// router's own reading of the path, its escapes and the query (a registry that knows no
// tablet, a socket that was never opened).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvio/network/remote_viewer/remote_router.h"
#include "zelvio/network/remote_viewer/remote_routes.h"

namespace asio = boost::asio;
namespace http = zv::ws_server::http;
using namespace zv;

namespace {
const ws_server::TabletRoutes g_routes =
    remote_viewer::remote_router(std::make_shared<remote_viewer::RemoteViewerState>());
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto req = std::make_shared<ws_server::IncomingRequest>(ws_server::beast::tcp_stream(io));
  req->peer_ip = "127.0.0.1";
  req->keep_alive = [](std::shared_ptr<ws_server::IncomingRequest>) {};
  req->parser = std::make_unique<http::request_parser<http::empty_body>>();
  req->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  ws_server::beast::error_code ec;
  req->parser->put(asio::buffer(data, size), ec);
  if (ec || !req->parser->is_header_done()) return 0;
  const std::string_view target(req->head().target().data(), req->head().target().size());
  if (const auto q = target.find('?'); q != std::string_view::npos)
    (void)remote_viewer::parse_query(target.substr(q + 1));
  (void)remote_viewer::percent_decode(target, true);
  (void)g_routes.handle(req);
  req.reset();
  io.run();
  return 0;
}
