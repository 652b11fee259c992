// SSDP searches over plain UDP (Asio) and the texts they carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zelvio/core/result.h"
#include "zelvio/network/camera_net/endpoint.h"

namespace zv::camera_net {

// The SSDP group and port; ZELVIO_SSDP_GROUP ("address:port") moves it, for tests.
Endpoint ssdp_group();

// "M-SEARCH * HTTP/1.1", HOST, MAN, MX and ST lines, each ended by CR LF, then an empty line.
std::string msearch_request(std::string_view search_target, unsigned mx);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct Datagram {
  std::string text;  // decoded as by utf8_lossy
  std::string sender_address;
  std::uint16_t sender_port = 0;
};

// One UDP socket of a search, bound to a local IPv4 address. Blocking calls on a private
// io_context, for a command's task or a blocking-pool job.
class SsdpSocket {
 public:
  // Binds to `local`, port 0; with `multicast_if`, sends the group's datagrams through that
  // address. Fails with the system's text.
  static Result<std::unique_ptr<SsdpSocket>> open(const std::string& local, bool multicast_if);
  Status send(const std::string& text, const Endpoint& to);
  // The next datagram within `wait`; nothing when the time ran out; an error otherwise.
  Result<std::optional<Datagram>> receive(std::chrono::milliseconds wait);

 private:
  SsdpSocket() : socket_(io_) {}
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  char buf_[4096];
};

}  // namespace zv::camera_net
