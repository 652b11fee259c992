#include "zelvio/network/mdns/mdns.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "zelvio/core/ascii.h"

namespace zv::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::uint16_t kPtr = 12, kSrv = 33, kA = 1, kAaaa = 28;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    auto len = std::min<std::size_t>(dot - start, 63);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + start, name.begin() + start + len);
    start = dot + 1;
  }
  out.push_back(0);
}

// A possibly compressed name at `pos`; `pos` moves past it in the message.
std::optional<std::string> read_name(const std::vector<std::uint8_t>& m, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    std::uint8_t len = m[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size() || ++hops > 32) return std::nullopt;
      std::size_t target = ((len & 0x3F) << 8) | m[at + 1];
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return name.empty() ? std::string(".") : name;
    }
    if (at + 1 + len > m.size() || name.size() > 1024) return std::nullopt;
    name.append(reinterpret_cast<const char*>(&m[at + 1]), len);
    name += '.';
    at += 1 + len;
  }
}

std::uint16_t u16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encode_ptr_query(const std::string& name) {
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  put_name(q, name);
  q.insert(q.end(), {0, kPtr, 0, 1});
  return q;
}

std::optional<std::vector<Record>> parse_response(const std::vector<std::uint8_t>& m) {
  if (m.size() < 12) return std::nullopt;
  if (!(m[2] & 0x80)) return std::vector<Record>{};  // a query, not an answer
  std::size_t qd = u16(m, 4), an = u16(m, 6), ns = u16(m, 8), ar = u16(m, 10);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    if (!read_name(m, pos) || pos + 4 > m.size()) return std::nullopt;
    pos += 4;
  }
  std::vector<Record> out;
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    Record r;
    auto name = read_name(m, pos);
    if (!name || pos + 10 > m.size()) return std::nullopt;
    r.name = *name;
    r.type = u16(m, pos);
    r.ttl = (std::uint32_t(u16(m, pos + 4)) << 16) | u16(m, pos + 6);
    std::size_t len = u16(m, pos + 8);
    pos += 10;
    if (pos + len > m.size()) return std::nullopt;
    r.rdata.assign(m.begin() + pos, m.begin() + pos + len);
    std::size_t rp = pos;
    if (r.type == kPtr) {
      auto t = read_name(m, rp);
      if (!t) return std::nullopt;
      r.target = *t;
    } else if (r.type == kSrv) {
      if (len < 7) return std::nullopt;
      r.port = u16(m, pos + 4);
      rp = pos + 6;
      auto t = read_name(m, rp);
      if (!t) return std::nullopt;
      r.target = *t;
    }
    pos += len;
    out.push_back(std::move(r));
  }
  return out;
}

struct Browser::Impl {
  std::string service;
  asio::io_context io;
  udp::socket sock{io};
  asio::steady_timer requery{io};
  udp::endpoint group;
  udp::endpoint from;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(9000);
  std::vector<std::uint8_t> query;
  std::thread thread;

  // I/O thread only.
  std::set<std::string> instances;
  std::map<std::string, std::pair<std::string, std::uint16_t>> srv;
  std::map<std::string, std::vector<asio::ip::address>> hosts;
  std::set<std::string> reported;

  std::mutex m;
  std::condition_variable cv;
  std::deque<ResolvedService> ready;
  bool closed = false;

  void send_query() {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(query), group, 0, ec);
    requery.expires_after(std::chrono::seconds(1));
    requery.async_wait([this](boost::system::error_code e) {
      if (!e) send_query();
    });
  }

  void receive() {
    sock.async_receive_from(asio::buffer(buf), from,
                            [this](boost::system::error_code ec, std::size_t n) {
                              if (ec == asio::error::operation_aborted) return;
                              if (!ec)
                                handle(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
                              receive();
                            });
  }

  void handle(const std::vector<std::uint8_t>& msg) {
    auto records = parse_response(msg);
    if (!records) return;
    for (const auto& r : *records) {
      if (r.type == kPtr && eq_ignore_ascii_case(r.name, service))
        instances.insert(r.target);
      else if (r.type == kSrv)
        srv[r.name] = {r.target, r.port};
      else if (r.type == kA && r.rdata.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        add_host(r.name, asio::ip::make_address_v4(b));
      } else if (r.type == kAaaa && r.rdata.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        add_host(r.name, asio::ip::make_address_v6(b));
      }
    }
    for (const auto& inst : instances) {
      if (reported.count(inst)) continue;
      auto s = std::find_if(srv.begin(), srv.end(),
                            [&](const auto& kv) { return eq_ignore_ascii_case(kv.first, inst); });
      if (s == srv.end()) continue;
      ResolvedService out;
      out.fullname = inst;
      out.port = s->second.second;
      for (const auto& [host, addrs] : hosts)
        if (eq_ignore_ascii_case(host, s->second.first)) out.addrs = addrs;
      reported.insert(inst);
      std::lock_guard l(m);
      ready.push_back(std::move(out));
      cv.notify_all();
    }
  }

  void add_host(const std::string& name, const asio::ip::address& a) {
    auto& v = hosts[name];
    if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() { (void)shutdown(); }

Result<std::unique_ptr<Browser>> Browser::start(const std::string& service_type) {
  auto impl = std::make_unique<Impl>();
  impl->service = service_type;
  boost::system::error_code ec;
  auto group = asio::ip::make_address(env_or("ZELVIO_MDNS_GROUP", "224.0.0.251"), ec);
  if (ec || !group.is_v4()) return fail("invalid mDNS group address");
  auto port = static_cast<unsigned short>(std::atoi(env_or("ZELVIO_MDNS_PORT", "5353").c_str()));
  auto iface = asio::ip::make_address_v4(env_or("ZELVIO_MDNS_INTERFACE", "0.0.0.0"), ec);
  if (ec) return fail("invalid mDNS interface address");
  impl->group = udp::endpoint(group, port);
  impl->sock.open(udp::v4(), ec);
  if (ec) return fail(ec.message());
  if (group.is_multicast()) {
    // Multicast answers go to the group's port: share it with the other responders here.
    impl->sock.set_option(udp::socket::reuse_address(true), ec);
    impl->sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return fail(ec.message());
    impl->sock.set_option(asio::ip::multicast::join_group(group.to_v4(), iface), ec);
    if (ec) return fail(ec.message());
    impl->sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    impl->sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  } else {
    // A unicast target (tests): answers come back to this socket's own port.
    impl->sock.bind(udp::endpoint(iface, 0), ec);
    if (ec) return fail(ec.message());
  }
  impl->query = encode_ptr_query(service_type);
  auto* p = impl.get();
  asio::post(impl->io, [p] {
    p->receive();
    p->send_query();
  });
  impl->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

Browser::Wait Browser::next(std::chrono::milliseconds timeout, ResolvedService& out) {
  std::unique_lock l(impl_->m);
  if (!impl_->cv.wait_for(l, timeout, [&] { return impl_->closed || !impl_->ready.empty(); }))
    return Wait::TimedOut;
  if (!impl_->ready.empty()) {
    out = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return Wait::Resolved;
  }
  return Wait::Closed;
}

Status Browser::shutdown() {
  {
    std::lock_guard l(impl_->m);
    if (impl_->closed) return {};
    impl_->closed = true;
    impl_->ready.clear();
    impl_->cv.notify_all();
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ec;
  impl_->sock.close(ec);
  return {};
}

}  // namespace zv::mdns
