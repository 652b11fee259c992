// How a session attempt's WebSocket upgrade ended, from what the relay answered.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "zelvio/tunnel/tunnel.h"

namespace zv::tunnel {

// Open when the upgrade went through; Refused (the answer's code and status) when the relay
// answered with anything but 101; Failed with the error's text otherwise, or on the deadline.
// `res` holds status 0 until an answer's status line was read.
TunnelStatus handshake_outcome(bool timed_out, const boost::beast::error_code& ec,
                               const boost::beast::websocket::response_type& res);

// Runs the tunnels' I/O until it has no work left. A handler that throws ends its own operation
// only: the error is logged and the loop goes on.
void run_io(boost::asio::io_context& ctx);

}  // namespace zv::tunnel
