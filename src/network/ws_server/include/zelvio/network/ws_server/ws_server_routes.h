// Where the tablet side plugs into the port 9001 server. Both are shared states the tablet
// side registers (with its own state) before `run_mobile_server` runs; without them only the
// phone routes exist and phones are not paired as viewers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "zelvio/host/app.h"
#include "zelvio/network/ws_server/ws_messages.h"
#include "zelvio/network/ws_server/ws_server.h"

namespace zv::ws_server {

namespace beast = boost::beast;
namespace http = beast::http;

// One HTTP request whose head has been read. Its route owns the connection from then on: it
// reads the body (if any) from `parser` and `buffer` (no body limit applies to tablet routes),
// answers, and either hands the connection back with `keep_alive` for the next request, or
// upgrades or closes it. The stream runs on a strand of the server's own threads.
struct IncomingRequest {
  explicit IncomingRequest(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::unique_ptr<http::request_parser<http::empty_body>> parser;
  std::string peer_ip;  // without port
  std::function<void(std::shared_ptr<IncomingRequest>)> keep_alive;
  // The server's own: the timeout of the wait for the next head.
  std::optional<boost::asio::steady_timer> head_timer;
  std::chrono::steady_clock::time_point head_deadline;
  bool awaiting_head = false, head_timer_armed = false;

  const http::request<http::empty_body>& head() const { return parser->get(); }
};

// The tablet routes. Called for every request whose path starts with "/remote/"; false (the
// request untouched) lets the server answer 404.
struct TabletRoutes {
  std::function<bool(std::shared_ptr<IncomingRequest>& req)> handle;
};

// The phone viewer pairing, called on the phone session after "mobile:identified" was sent
// for an identification whose features hold "remote-pairing". `send_text` queues one text
// frame to this phone, in order after what the session sent before.
struct PhoneViewerPairing {
  std::function<void(MobileServerState& state, const MobileIdentifyPayload& p,
                     const std::function<void(std::string text)>& send_text)>
      pair_phone_as_viewer;
};

}  // namespace zv::ws_server
