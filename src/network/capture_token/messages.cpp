// The datagrams: their JSON form, their strict reading and their broadcast.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <future>
#include <limits>

#include <boost/asio/post.hpp>

#include "token.h"
#include "zelvio/core/log.h"

namespace zv::capture_token {

namespace {

// Turns token messages into JSON datagrams and back, and sends them to each broadcast target.
// Incoming text passes a depth scan, a strict parse and a check of each required field before it
// becomes a TokenMsg; one missing or mistyped field rejects the whole datagram. Outgoing messages
// are built from the shared state while the caller holds its lock. They are then sent either
// directly, by code already on the token's loop, or through a post to that loop, which the caller
// waits for.
const char* type_name(TokenMsgType t) {
  switch (t) {
    case TokenMsgType::claim:
      return "claim";
    case TokenMsgType::heartbeat:
      return "heartbeat";
    case TokenMsgType::release:
      return "release";
    case TokenMsgType::takeoverRequest:
      return "takeoverRequest";
  }
  return "claim";
}

// Nesting depth of a JSON text, strings skipped; stops counting past `limit`.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 128, the 129th bracket open at once gives up. Unbalanced text is not
      // judged here but left to the parser.
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

bool take_string(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // On false `out` keeps its former value; a number or null is not converted to text.
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class T>
bool take_unsigned(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  // A negative number is refused here, before the unsigned read below could turn it into a huge
  // one.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
  const auto v = it->get<std::uint64_t>();
  // Refuses instead of truncating: with a 32-bit `T`, 4294967296 would otherwise become 0. A value
  // such as 2.0 was already refused as not an integer.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

std::uint32_t ipv4_of(const sockaddr* sa) {
  // The caller has checked for AF_INET. Host byte order lets the netmask arithmetic and the shifts
  // work on plain integers.
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

std::vector<udp::endpoint> parse_destinations(const std::string& list) {
  std::vector<udp::endpoint> out;
  std::size_t start = 0;
  // With `<=`, a trailing comma gives one last empty item, which is skipped for want of a colon.
  // At the end of the list `start` becomes size + 1 and the loop stops.
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    auto item = list.substr(start, end - start);
    // The last colon separates the port. An item with a bad address or a port outside 1 to 65535
    // is left out and the others are kept.
    auto colon = item.rfind(':');
    boost::system::error_code ec;
    if (colon != std::string::npos) {
      auto addr = boost::asio::ip::make_address(item.substr(0, colon), ec);
      const long port = std::strtol(item.c_str() + colon + 1, nullptr, 10);
      if (!ec && port > 0 && port < 65536)
        out.emplace_back(addr, static_cast<unsigned short>(port));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

ordered_json TokenMsg::to_json() const {
  ordered_json j;
  j["type"] = type_name(type);
  j["proto"] = proto;
  // Two wire forms: announces use camelCase keys such as `deviceId`, while releases and takeover
  // requests use `device_id`. parse_token_msg expects exactly these, so both must change together.
  if (is_announce()) {
    j["v"] = v;
    j["scope"] = scope;
    j["deviceId"] = device_id;
    j["deviceName"] = device_name;
    j["nonce"] = nonce;
    j["seq"] = seq;
    j["state"] = state;
    j["ttlMs"] = ttl_ms;
    return j;
  }
  j["scope"] = scope;
  j["device_id"] = device_id;
  if (type == TokenMsgType::takeoverRequest) j["device_name"] = device_name;
  j["nonce"] = nonce;
  return j;
}

std::optional<TokenMsg> parse_token_msg(std::string_view datagram) {
  // Rejects deep nesting before the parser builds anything from text that came off the network.
  if (nests_deeper_than(datagram, 128)) return std::nullopt;
  auto parsed = parse_json_strict(datagram);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  TokenMsg m;
  std::string type;
  if (!take_string(j, "type", type)) return std::nullopt;
  if (type == "claim")
    m.type = TokenMsgType::claim;
  else if (type == "heartbeat")
    m.type = TokenMsgType::heartbeat;
  else if (type == "release")
    m.type = TokenMsgType::release;
  else if (type == "takeoverRequest")
    m.type = TokenMsgType::takeoverRequest;
  else
    return std::nullopt;
  // `proto` is required here but not compared; the receiver does that.
  if (!take_string(j, "proto", m.proto) || !take_string(j, "scope", m.scope)) return std::nullopt;
  if (m.is_announce()) {
    const bool ok = take_unsigned(j, "v", m.v) && take_string(j, "deviceId", m.device_id) &&
                    take_string(j, "deviceName", m.device_name) &&
                    take_string(j, "nonce", m.nonce) && take_unsigned(j, "seq", m.seq) &&
                    take_string(j, "state", m.state) && take_unsigned(j, "ttlMs", m.ttl_ms);
    if (!ok) return std::nullopt;
    return m;
  }
  if (!take_string(j, "device_id", m.device_id) || !take_string(j, "nonce", m.nonce))
    return std::nullopt;
  if (m.type == TokenMsgType::takeoverRequest && !take_string(j, "device_name", m.device_name))
    return std::nullopt;
  return m;
}

TokenMsg build_token_announce(CaptureTokenData& d, TokenMsgType type) {
  // Changes the state, so the caller needs the write lock. The number stops at the maximum instead
  // of restarting at 0.
  if (d.seq < std::numeric_limits<std::uint64_t>::max()) ++d.seq;
  TokenMsg m;
  m.type = type;
  m.scope = d.scope.value_or("");
  m.device_id = d.device_id;
  m.device_name = d.device_name;
  m.nonce = d.nonce.value_or("");
  m.seq = d.seq;
  // A claim sent while still idle therefore also says "holder".
  m.state = d.role == CaptureTokenRole::draining ? "draining" : "holder";
  return m;
}

TokenMsg build_token_release(const CaptureTokenData& d) {
  TokenMsg m;
  m.type = TokenMsgType::release;
  m.scope = d.scope.value_or("");
  m.device_id = d.device_id;
  m.nonce = d.nonce.value_or("");
  // Takes the nonce as it stands, so the caller clears it afterwards.
  return m;
}

bool pair_less(std::string_view nonce_a, std::string_view id_a, std::string_view nonce_b,
               std::string_view id_b) {
  // Byte order of the text. On equal nonces the device id decides, and two equal pairs are less in
  // neither direction.
  if (nonce_a != nonce_b) return nonce_a < nonce_b;
  return id_a < id_b;
}

std::vector<udp::endpoint> broadcast_targets_from(const std::vector<InterfaceAddress>& addrs,
                                                  unsigned short port) {
  std::vector<udp::endpoint> out{{boost::asio::ip::address_v4::broadcast(), port}};
  for (const auto& a : addrs) {
    if ((a.address >> 24) == 127) continue;
    // Sets the host bits when the system gave no broadcast address: with a 24-bit netmask, host 20
    // yields host 255.
    const std::uint32_t b = a.broadcast ? *a.broadcast : (a.address | ~a.netmask);
    udp::endpoint e(boost::asio::ip::address_v4(b), port);
    bool seen = false;
    // Two interfaces on one subnet give the same target, which would otherwise get each message
    // twice.
    for (const auto& o : out) seen = seen || o == e;
    if (!seen) out.push_back(e);
  }
  return out;
}

std::vector<udp::endpoint> capture_token_broadcast_targets(const CaptureTokenNetwork& n) {
  // Configured destinations replace the computed ones altogether; if no item in the list is
  // usable, nothing is sent.
  if (!n.destinations.empty()) return parse_destinations(n.destinations);
  std::vector<InterfaceAddress> addrs;
  ifaddrs* list = nullptr;
  // Read again for each message, so a network joined later is reached. If the call fails, the
  // general broadcast address remains.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      InterfaceAddress a;
      a.address = ipv4_of(i->ifa_addr);
      // Without a netmask all bits count as network, so the computed target is the address itself.
      a.netmask = i->ifa_netmask ? ipv4_of(i->ifa_netmask) : 0xFFFFFFFFu;
      // An address added without a broadcast address reports its own address (or 0.0.0.0)
      // in that place: not a broadcast address, so the netmask gives it.
      if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
          i->ifa_broadaddr->sa_family == AF_INET) {
        const std::uint32_t b = ipv4_of(i->ifa_broadaddr);
        if (b != 0 && b != a.address) a.broadcast = b;
      }
      addrs.push_back(a);
    }
    ::freeifaddrs(list);
  }
  return broadcast_targets_from(addrs, n.port);
}

void send_capture_token_broadcast_here(const CaptureTokenState& s, udp::socket& sock,
                                       const TokenMsg& msg) {
  std::string bytes;
  try {
    // dump() throws on text that is not valid UTF-8, such as a device name with a malformed byte;
    // the message is then dropped.
    bytes = msg.to_json().dump();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& target : capture_token_broadcast_targets(s.network)) {
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(bytes), target, 0, ec);
    // A failed target is logged and the loop goes on to the others.
    if (ec)
      ZV_DEBUG(kTokenLog, "[CaptureToken] Envoi broadcast vers {}:{} impossible: {}",
               target.address().to_string(), target.port(), ec.message());
  }
}

// Blocks until the loop has sent the message. Calling it from the loop, or while holding the data
// lock that a handler there may be waiting for, would deadlock.
void send_capture_token_broadcast(const TokenStatePtr& s, const std::shared_ptr<udp::socket>& sock,
                                  const TokenMsg& msg) {
  if (!sock || !s->io) return;
  auto done = std::make_shared<std::promise<void>>();
  auto sent = done->get_future();
  // Every use of the socket stays on the token's own loop.
  boost::asio::post(*s->io, [s, sock, msg, done] {
    send_capture_token_broadcast_here(*s, *sock, msg);
    done->set_value();
  });
  sent.wait();
}

}  // namespace zv::capture_token
