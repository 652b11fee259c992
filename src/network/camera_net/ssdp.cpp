/*
 * Builds SSDP search requests, sends them over a UDP socket and returns the answers as valid UTF-8
 * text. A socket is opened and bound once by open, then used for sends and timed receives. Each
 * receive runs the socket's private io_context itself, so an asynchronous read behaves as a
 * blocking call with a time limit.
 */
#include "zelvio/network/camera_net/ssdp.h"

#include <fmt/format.h>

#include <boost/asio.hpp>

namespace zv::camera_net {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

Endpoint ssdp_group() {
  auto e = endpoint_setting("ZELVIO_SSDP_GROUP", "239.255.255.250", 1900);
  // A setting that does not parse gives the same default as an unset one; the error text is
  // dropped.
  return e ? *e : Endpoint{"239.255.255.250", 1900};
}

std::string msearch_request(std::string_view st, unsigned mx) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
      "{}\r\nST: {}\r\n\r\n",
      mx, st);
}

std::string utf8_lossy(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    const int n = c >= 0xC2 && c <= 0xDF   ? 1
                  : c >= 0xE0 && c <= 0xEF ? 2
                  : c >= 0xF0 && c <= 0xF4 ? 3
                                           : 0;
    const char32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for n = 1, 2 or 3. E2 82 AC starts with
    // 2, then becomes 0x82 and finally 0x20AC.
    char32_t cp = c & (0x3F >> n);
    int got = 0;
    for (; got < n && i + 1 + std::size_t(got) < b.size(); ++got) {
      const auto d = static_cast<unsigned char>(b[i + 1 + std::size_t(got)]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Besides missing continuation bytes, this refuses overlong forms (E0 80 80 gives 0, below
    // 0x800), surrogates and values past 0x10FFFF.
    if (n > 0 && got == n && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(b.substr(i, std::size_t(n) + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips only the lead and the continuation bytes read, so in E2 82 41 one U+FFFD replaces the
    // first two bytes and the "A" is kept.
    i += 1 + std::size_t(got);
  }
  return out;
}

Result<std::unique_ptr<SsdpSocket>> SsdpSocket::open(const std::string& local, bool multicast_if) {
  std::unique_ptr<SsdpSocket> s(new SsdpSocket());
  error_code ec;
  auto addr = asio::ip::make_address_v4(local, ec);
  if (ec) return fail(ec.message());
  s->socket_.open(udp::v4(), ec);
  if (ec) return fail(ec.message());
  if (multicast_if) {
    s->socket_.set_option(asio::ip::multicast::outbound_interface(addr), ec);
    if (ec) return fail(ec.message());
  }
  error_code ttl;
  s->socket_.set_option(asio::ip::multicast::hops(2),
                        ttl);  // a refusal changes nothing that matters
  if (multicast_if && ttl) return fail(ttl.message());
  // Port 0 lets the system pick a free port.
  s->socket_.bind(udp::endpoint(addr, 0), ec);
  if (ec) return fail(ec.message());
  return s;
}

Status SsdpSocket::send(const std::string& text, const Endpoint& to) {
  error_code ec;
  socket_.send_to(asio::buffer(text),
                  udp::endpoint(asio::ip::make_address(to.address, ec), to.port), 0, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<std::optional<Datagram>> SsdpSocket::receive(std::chrono::milliseconds wait) {
  udp::endpoint from;
  std::optional<error_code> result;
  std::size_t n = 0;
  socket_.async_receive_from(asio::buffer(buf_), from, [&](error_code ec, std::size_t got) {
    result = ec;
    n = got;
  });
  // A context that ran out of work stays stopped, so without the restart a second receive would
  // return at once.
  io_.restart();
  io_.run_for(wait);
  if (!result) {
    // The handler writes to locals of this call, so it must have run before the function returns:
    // cancel makes it complete and run waits for that. A datagram that came in just before the
    // cancel is still delivered.
    socket_.cancel();
    io_.restart();
    io_.run();
    if (!result || *result == asio::error::operation_aborted) return std::optional<Datagram>();
  }
  if (*result) return fail(result->message());
  return std::optional<Datagram>(
      Datagram{utf8_lossy(std::string_view(buf_, n)), from.address().to_string(), from.port()});
}

}  // namespace zv::camera_net
