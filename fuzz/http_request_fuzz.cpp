// What a phone or tablet sends on a port 9001 connection: request heads (several on one
// connection), read and routed by the server itself, with the bodies the input holds after
// them. The connection is a socket that was never opened: whatever a route writes or reads
// beyond the input fails at once, as with a peer that went away. A capture session is open for
// the phone at 127.0.0.1, so that uploads reach their reading and storing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_app.h"
#include "fuzz_files.h"
#include "server_internal.h"
#include "zelvio/network/remote_viewer/remote_router.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zv;

namespace {

std::shared_ptr<ws_server::ServerContext> g_ctx;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto state = std::make_shared<ws_server::MobileServerState>();
  state->app_handle = fuzz::bare_app();
  state->upload_dir = fuzz::make_dir("zelvio-fuzz-uploads");
  {
    auto f = state->inner.write();
    f->capture_session_active = true;
    f->connected_mobile =
        ws_server::ConnectedMobile{"p-1", "Téléphone", "Pixel", "Android", "127.0.0.1", "", "s"};
  }
  g_ctx = std::make_shared<ws_server::ServerContext>();
  g_ctx->state = state;
  g_ctx->tablets =
      remote_viewer::remote_router(std::make_shared<remote_viewer::RemoteViewerState>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto req = std::make_shared<ws_server::IncomingRequest>(ws_server::beast::tcp_stream(io));
  req->peer_ip = "127.0.0.1";
  auto buf = req->buffer.prepare(size);
  asio::buffer_copy(buf, asio::buffer(data, size));
  req->buffer.commit(size);
  int heads = 0;
  req->keep_alive = [&heads](std::shared_ptr<ws_server::IncomingRequest> r) {
    if (++heads < 16) ws_server::read_request(g_ctx, std::move(r));
  };
  ws_server::read_request(g_ctx, req);
  req.reset();
  io.run();
  // Stored uploads are not kept from one input to the next.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_ctx->state->upload_dir, ec))
    fs::remove_all(e.path(), ec);
  return 0;
}
