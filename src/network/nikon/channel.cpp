#include "channel.h"

#include <fmt/format.h>

namespace zv::nikon {

namespace {
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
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
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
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
  std::uint32_t len = get_u32(ByteView(head, 4), 0);
  if (len < 8) co_return TransportError{TransportError::Kind::LengthBelowHeader, {}, {}, len, 0, {}};
  if (len > limit) co_return TransportError::above_limit(len, limit);
  Bytes b(len, 0);
  std::copy(head, head + 4, b.begin());
  co_await asio::async_read(s, asio::buffer(b.data() + 4, len - 4), with_ec(ec));
  if (ec) co_return io_error(ec);
  co_return b;
}

Aw<TResult<Unit>> write_all(tcp::socket& s, ByteView bytes) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), with_ec(ec));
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

namespace {
std::optional<DecodeError> data_packet_checks(ByteView p) {
  if (p.size() < 12) return DecodeError{DecodeError::Kind::TooShort, 12, p.size()};
  if (get_u32(p, 0) != p.size()) return DecodeError{DecodeError::Kind::LengthMismatch, get_u32(p, 0), p.size()};
  return std::nullopt;
}
}  // namespace

Aw<TResult<DataReply>> run_transaction_with_data(tcp::socket& s, OperationRequest r) {
  auto sent = co_await send_operation_request(s, r);
  if (!sent) co_return sent.error();
  DataReply out;
  for (;;) {
    auto p = co_await read_ptpip_packet(s);
    if (!p) co_return p.error();
    ByteView v = p.value();
    std::uint32_t type = get_u32(v, 4);
    if (type == kOperationResponse) {
      auto resp = parse_operation_response(v);
      if (!resp) co_return TransportError::of(resp.error());
      out.response = std::move(resp.value());
      co_return out;
    }
    if (type == kStartData) {
      if (get_u32(v, 0) != v.size())
        co_return TransportError::of({DecodeError::Kind::LengthMismatch, get_u32(v, 0), v.size()});
      if (v.size() < 20) co_return TransportError::of({DecodeError::Kind::TooShort, 20, v.size()});
      std::uint64_t total = get_u64(v, 12);
      if (total > out.data.capacity()) {
        std::uint64_t more = total - out.data.size();
        // The camera's announcement is only a hint: never let it size memory beyond the cap.
        out.data.reserve(out.data.size() + std::min<std::uint64_t>(more, kMaxStartDataReserve));
      }
      continue;
    }
    if (type == kData || type == kEndData) {
      if (auto e = data_packet_checks(v)) co_return TransportError::of(*e);
      if (out.data.size() + (v.size() - 12) > kMaxDataPhase)
        co_return TransportError::above_limit(out.data.size() + (v.size() - 12), kMaxDataPhase);
      out.data.insert(out.data.end(), v.begin() + 12, v.end());
      if (type == kData) continue;
      auto last = co_await read_ptpip_packet(s);
      if (!last) co_return last.error();
      auto resp = parse_operation_response(last.value());
      if (!resp) co_return TransportError::of(resp.error());
      out.response = std::move(resp.value());
      co_return out;
    }
    co_return TransportError::unexpected_type(type);
  }
}

Aw<TResult<CameraEvent>> read_event(PtpIpConnection& c) {
  for (;;) {
    auto& buf = c.event_buf;
    if (buf.size() >= 4) {
      std::uint32_t len = get_u32(buf, 0);
      if (len < 8) co_return TransportError{TransportError::Kind::LengthBelowHeader, {}, {}, len, 0, {}};
      if (len > kMaxEventPacket) co_return TransportError::above_limit(len, kMaxEventPacket);
      if (buf.size() >= len) {
        Bytes packet(buf.begin(), buf.begin() + len);
        buf.erase(buf.begin(), buf.begin() + len);
        auto e = parse_event_packet(packet);
        if (!e) co_return TransportError::of(e.error());
        co_return classify_event(e.value());
      }
    }
    std::uint8_t chunk[1024];
    boost::system::error_code ec;
    std::size_t n = co_await c.evt.async_read_some(asio::buffer(chunk), with_ec(ec));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return TransportError::io("event channel closed by the camera");
    if (ec) co_return TransportError::io(ec.message());
    buf.insert(buf.end(), chunk, chunk + n);
  }
}

}  // namespace zv::nikon
