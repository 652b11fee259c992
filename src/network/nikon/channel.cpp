#include "channel.h"

#include <fmt/format.h>

namespace zv::nikon {

namespace {
auto with_ec(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}
}  // namespace

void PtpIpConnection::close() {
  boost::system::error_code ec;
  cmd.close(ec);
  evt.close(ec);
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

Expected<tcp::endpoint, std::string> parse_socket_addr(const std::string& text) {
  const std::string bad = "invalid socket address syntax";
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return bad;
  unsigned long p = std::stoul(port);
  if (p > 65535) return bad;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec || (text[0] == '[') != a.is_v6()) return bad;
  if (a.is_v4() && std::count(host.begin(), host.end(), '.') != 3) return bad;
  return tcp::endpoint(a, static_cast<unsigned short>(p));
}

struct Watchdog::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::vector<tcp::socket*> sockets;
  bool done = false;
  bool fired = false;
};

Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::milliseconds d, tcp::socket* socket)
    : st_(std::make_shared<State>(ex)) {
  st_->sockets.push_back(socket);
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_](boost::system::error_code ec) {
    if (ec || st->done) return;
    st->fired = true;
    for (auto* s : st->sockets) {
      boost::system::error_code ignore;
      s->cancel(ignore);
    }
  });
}
Watchdog::~Watchdog() {
  st_->done = true;
  st_->timer.cancel();
}
bool Watchdog::fired() const { return st_->fired; }

TransportError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return TransportError::io("early eof");
  return TransportError::io(ec.message());
}

Aw<TResult<Bytes>> read_ptpip_packet(tcp::socket& s, std::uint64_t limit) {
  std::uint8_t head[4];
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(head, 4), with_ec(ec));
  if (ec) co_return io_error(ec);
  auto len = packet_length(ByteView(head, 4), limit);
  if (!len) co_return len.error();
  Bytes b(len.value(), 0);
  std::copy(head, head + 4, b.begin());
  co_await asio::async_read(s, asio::buffer(b.data() + 4, len.value() - 4), with_ec(ec));
  if (ec) co_return io_error(ec);
  co_return b;
}

Aw<TResult<Unit>> write_all(tcp::socket& s, ByteView bytes) {
  boost::system::error_code ec;
  std::size_t n =
      co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), with_ec(ec));
  if (ec) co_return TransportError::io(ec.message());
  if (n != bytes.size()) co_return TransportError::io("write zero");
  co_return Unit{};
}

Aw<TResult<Unit>> send_operation_request(tcp::socket& s, OperationRequest r) {
  auto b = encode_operation_request(r);
  if (!b) co_return TransportError::of(b.error());
  co_return co_await write_all(s, b.value());
}

Aw<TResult<OperationResponse>> run_transaction(tcp::socket& s, OperationRequest r) {
  auto sent = co_await send_operation_request(s, r);
  if (!sent) co_return sent.error();
  auto p = co_await read_ptpip_packet(s);
  if (!p) co_return p.error();
  auto resp = parse_operation_response(p.value());
  if (!resp) co_return TransportError::of(resp.error());
  co_return resp.value();
}

Aw<TResult<DataReply>> run_transaction_with_data(tcp::socket& s, OperationRequest r) {
  auto sent = co_await send_operation_request(s, r);
  if (!sent) co_return sent.error();
  DataPhase phase;
  for (;;) {
    auto p = co_await read_ptpip_packet(s);
    if (!p) co_return p.error();
    auto done = phase.take(p.value());
    if (!done) co_return done.error();
    if (done.value()) co_return std::move(phase.reply());
  }
}

Aw<TResult<CameraEvent>> read_event(PtpIpConnection& c) {
  for (;;) {
    if (auto e = take_event(c.event_buf)) co_return std::move(*e);
    std::uint8_t chunk[1024];
    boost::system::error_code ec;
    std::size_t n = co_await c.evt.async_read_some(asio::buffer(chunk), with_ec(ec));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return TransportError::io("event channel closed by the camera");
    if (ec) co_return TransportError::io(ec.message());
    c.event_buf.insert(c.event_buf.end(), chunk, chunk + n);
  }
}

}  // namespace zv::nikon
