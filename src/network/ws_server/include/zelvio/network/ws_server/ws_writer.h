// The ordered writer of one WebSocket session of the port 9001 server: text frames, pings and
// the close frame go out one at a time, in the order they were queued. Every call, and every
// report, happens on the session's strand.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace zv::ws_server {

class WsWriter {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  enum class Kind { Text, Ping, Close };
  // Told after each frame: its kind, the tag it was queued with and the outcome. True goes on
  // with the next frame; false stops the writer. The close frame has neither code nor reason,
  // and the writer does not wait for the peer's answer to it.
  using Written = std::function<bool(Kind kind, unsigned tag, boost::beast::error_code ec)>;

  // With `send_limit`, a frame not written within it closes the socket: a peer that stops
  // reading would otherwise hold the session in its send for ever.
  WsWriter(Stream& ws, Written written,
           std::optional<std::chrono::milliseconds> send_limit = std::nullopt);

  // The session that owns the stream, kept alive while a frame is being written.
  void attach(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Dropped once stopped.
  void send(Kind kind, std::string text = {}, unsigned tag = 0);
  // What is queued is dropped; a frame being written finishes unreported.
  void stop();

 private:
  struct Out {
    Kind kind;
    std::string text;
    unsigned tag;
  };
  void write_next();
  void written(Kind kind, unsigned tag, boost::beast::error_code ec);

  Stream& ws_;
  Written on_written_;
  std::optional<std::chrono::milliseconds> send_limit_;
  boost::asio::steady_timer limit_;
  std::weak_ptr<void> owner_;
  std::deque<Out> out_;
  unsigned frame_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
};

}  // namespace zv::ws_server
