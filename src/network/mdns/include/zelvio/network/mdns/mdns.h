// A small mDNS querier (multicast DNS, RFC 6762) on Boost.Asio: it asks repeatedly for the
// instances of one service type and reports each instance once its name, port and addresses
// are known. It runs on a thread of its own until shut down.
//
// Settings (the environment, read when a browser starts): ZELVIO_MDNS_GROUP (default
// 224.0.0.251), ZELVIO_MDNS_PORT (5353), ZELVIO_MDNS_INTERFACE (the IPv4 address of the
// interface to query on; default any). Tests point them at loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "zelvio/core/result.h"

namespace zv::mdns {

struct ResolvedService {
  std::string fullname;  // "Z 8._ptp._tcp.local."
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addrs;
};

class Browser {
 public:
  // Starts browsing `service_type` ("_ptp._tcp.local."); fails with the socket's error text.
  static Result<std::unique_ptr<Browser>> start(const std::string& service_type);
  ~Browser();

  enum class Wait { Resolved, TimedOut, Closed };
  // The next resolved instance, waiting at most `timeout`. Closed once shut down.
  Wait next(std::chrono::milliseconds timeout, ResolvedService& out);
  // Ends the stream; later next() calls answer Closed.
  Status shutdown();

  struct Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- the message codec, exposed for tests ----

struct Record {
  std::string name;
  std::uint16_t type = 0;  // 12 PTR, 33 SRV, 16 TXT, 1 A, 28 AAAA
  std::uint32_t ttl = 0;
  std::string target;      // PTR's name, SRV's target
  std::uint16_t port = 0;  // SRV
  std::vector<std::uint8_t> rdata;
};
// A query for the PTR records of `name`.
std::vector<std::uint8_t> encode_ptr_query(const std::string& name);
// The answer, authority and additional records of a response; none when malformed.
std::optional<std::vector<Record>> parse_response(const std::vector<std::uint8_t>& msg);

}  // namespace zv::mdns
