#include "zelvio/network/ws_server/ws_writer.h"

#include <boost/asio/write.hpp>

namespace zv::ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;

WsWriter::WsWriter(Stream& ws, Written written, std::optional<std::chrono::milliseconds> send_limit)
    : ws_(ws),
      on_written_(std::move(written)),
      send_limit_(send_limit),
      limit_(ws.get_executor()) {}

void WsWriter::send(Kind kind, std::string text, unsigned tag) {
  if (stopped_) return;
  out_.push_back(Out{kind, std::move(text), tag});
  if (!writing_) write_next();
}

void WsWriter::stop() {
  stopped_ = true;
  out_.clear();
  limit_.cancel();
}

void WsWriter::write_next() {
  auto owner = owner_.lock();
  if (stopped_ || out_.empty() || !owner) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Out o = std::move(out_.front());
  out_.pop_front();
  const unsigned frame = ++frame_;
  if (send_limit_) {
    limit_.expires_after(*send_limit_);
    // A limit that ran out just as its frame went is not the next frame's.
    limit_.async_wait([this, owner, frame](beast::error_code ec) {
      if (ec || !writing_ || frame != frame_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }
  auto done = [this, owner, kind = o.kind, tag = o.tag](beast::error_code ec) {
    written(kind, tag, ec);
  };
  switch (o.kind) {
    case Kind::Text: {
      auto text = std::make_shared<std::string>(std::move(o.text));
      ws_.text(true);
      ws_.async_write(asio::buffer(*text),
                      [done, text](beast::error_code ec, std::size_t) { done(ec); });
      break;
    }
    case Kind::Ping:
      ws_.async_ping({}, done);
      break;
    case Kind::Close: {
      // Written on the socket itself, past the library: its closing handshake would wait for the
      // peer's answer, and the stream allows one write at a time while the library may be
      // sending a pong of its own (two bytes go out in one piece).
      static const unsigned char kCloseFrame[2] = {0x88, 0x00};
      asio::async_write(beast::get_lowest_layer(ws_).socket(), asio::buffer(kCloseFrame),
                        [done](beast::error_code ec, std::size_t) { done(ec); });
      break;
    }
  }
}

void WsWriter::written(Kind kind, unsigned tag, beast::error_code ec) {
  writing_ = false;
  if (send_limit_) limit_.cancel();
  if (stopped_) return;
  const bool go_on = on_written_(kind, tag, ec);
  if (!go_on) return stop();
  if (!writing_) write_next();
}

}  // namespace zv::ws_server
