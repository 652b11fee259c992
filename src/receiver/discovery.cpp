/*
 * Finds servers on the local network. discover_receivers broadcasts a JSON probe over UDP, gathers
 * announcements for a fixed time and, if none came and a deep search was asked for, tries the
 * hosts of the attached subnets over TCP and HTTPS. When two or more addresses remain, those
 * showing the same certificate fingerprint are merged into one entry. IPv4 addresses are handled
 * in host byte order and converted only where they enter or leave a socket address. Environment
 * variables can replace the ports and the broadcast targets.
 */
#include "zelvio/receiver/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <semaphore>
#include <thread>

#include "zelvio/core/log.h"
#include "zelvio/receiver/api.h"

namespace zv::receiver {
namespace {

constexpr const char* kLog = "zelvio_lib::receiver::discovery";
constexpr const char* kProto = "zelvio-receiver-discovery";
constexpr const char* kDefaultLabel = "Serveur cabinet";
constexpr std::size_t kMaxCandidates = 1024;

// Accepts a whole decimal number from 1 to 65535. "9003" is taken, while "90x", "0" and "70000"
// give the fallback, as does a number too large for strtol, which returns its upper limit.
std::uint16_t env_port(const char* name, std::uint16_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long p = std::strtol(v, &end, 10);
  return (*end == '\0' && p > 0 && p < 65536) ? static_cast<std::uint16_t>(p) : fallback;
}

std::uint16_t discovery_port() { return env_port("ZELVIO_RECEIVER_DISCOVERY_PORT", 9003); }
std::uint16_t scan_port() { return env_port("ZELVIO_RECEIVER_SCAN_PORT", 8787); }

std::string errno_text() { return std::strerror(errno); }

// Takes the address and port in host byte order and does the conversion here, so callers must not
// apply htonl or htons themselves.
sockaddr_in to_sockaddr(in_addr_t ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

// Owns one descriptor and closes it on every way out of the scope. It must not be copied, as both
// copies would close the same number.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects without blocking so that the wait is bounded by timeout_ms and not by the system's own,
// much longer limit.
bool tcp_accepts(in_addr_t ip, std::uint16_t port, int timeout_ms) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  sockaddr_in sa = to_sockaddr(ip, port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  // poll also reports a refused connection as writable, so SO_ERROR has to tell success (0) from
  // failure.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

std::string host_of(const std::string& address) { return address.substr(0, address.find(':')); }

}  // namespace

DiscoveryMsg DiscoveryMsg::probe() {
  DiscoveryMsg m;
  m.proto = kProto;
  m.v = 1;
  m.type = "probe";
  return m;
}

std::string DiscoveryMsg::encode() const {
  ordered_json j;
  j["proto"] = proto;
  j["v"] = v;
  j["type"] = type;
  j["port"] = opt_json(port);
  j["cabinet_id"] = opt_json(cabinet_id);
  j["receiver_version"] = opt_json(receiver_version);
  j["protocol_version"] = opt_json(protocol_version);
  j["label"] = opt_json(label);
  return dump_compact(j);
}

// Other programs can send to this socket too, so text that isn't a JSON object is returned as an
// error, which discover_receivers passes over.
Result<DiscoveryMsg> DiscoveryMsg::decode(std::string_view datagram) {
  ZV_TRY(json j, parse_json_strict(datagram));
  if (!j.is_object()) return fail(invalid_type(j, "struct DiscoveryMsg"));
  DiscoveryMsg m;
  FieldReader r(j, "struct DiscoveryMsg");
  r.req("proto", m.proto)
      .req("v", m.v)
      .req("type", m.type)
      .req("port", m.port)
      .req("cabinet_id", m.cabinet_id)
      .req("receiver_version", m.receiver_version)
      .req("protocol_version", m.protocol_version)
      .req("label", m.label);
  return r.finish(std::move(m));
}

ordered_json DiscoveredReceiver::to_json() const {
  ordered_json j;
  j["address"] = address;
  j["label"] = label;
  j["receiverVersion"] = opt_json(receiverVersion);
  j["protocolVersion"] = opt_json(protocolVersion);
  j["cabinetId"] = opt_json(cabinetId);
  return j;
}

std::vector<UdpTarget> broadcast_targets_of(
    const Result<std::vector<identity::InterfaceAddress>>& list, std::uint16_t port) {
  std::vector<UdpTarget> out{{0xFFFFFFFFu, port}};
  if (!list) return out;
  for (const auto& ia : *list) {
    if (!ia.is_ipv4 || (ia.address >> 24) == 127) continue;
    const UdpTarget t{ia.broadcast.value_or(ia.address | ~ia.netmask), port};
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<UdpTarget> broadcast_targets() {
  const std::uint16_t port = discovery_port();
  if (const char* o = std::getenv("ZELVIO_RECEIVER_BROADCAST_TARGETS")) {
    std::vector<UdpTarget> out;
    std::string_view s(o);
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string_view item = s.substr(0, comma);
      s = comma == s.npos ? std::string_view() : s.substr(comma + 1);
      auto colon = item.find(':');
      auto ip = identity::parse_ipv4(item.substr(0, colon));
      std::uint16_t p = port;
      if (colon != item.npos)
        p = static_cast<std::uint16_t>(std::atoi(std::string(item.substr(colon + 1)).c_str()));
      if (ip) out.push_back({*ip, p});
    }
    return out;
  }
  return broadcast_targets_of(identity::interface_addresses(), port);
}

// Lists the hosts worth trying, in ascending order and without duplicates. Loopback, virtual,
// IPv6, link-local and single-host interfaces contribute nothing.
std::vector<in_addr_t> scan_candidates_of(
    const Result<std::vector<identity::InterfaceAddress>>& list) {
  std::vector<in_addr_t> out;
  if (!list) return out;
  for (const auto& ia : *list) {
    if (ia.is_ipv4 ? (ia.address >> 24) == 127 : ia.ipv6_loopback) continue;
    if (identity::is_virtual_interface(ia.name)) {
      ZV_DEBUG(kLog, "[Receiver] interface {} ignorée (adaptateur virtuel)", ia.name);
      continue;
    }
    if (!ia.is_ipv4) continue;
    // 0xA9FE is 169.254, the link-local range that a machine assigns to itself when it got no
    // address from the network.
    if ((ia.address >> 16) == 0xA9FE) {
      ZV_DEBUG(kLog, "[Receiver] interface {} ignorée (sans réseau : {})", ia.name,
               identity::ipv4_text(ia.address));
      continue;
    }
    if (ia.netmask == 0xFFFFFFFFu) continue;
    const int h = 32 - __builtin_popcount(ia.netmask);
    const int p = 32 - h;
    // A /24 is the widest subnet swept. A /23 has 9 host bits, thus 510 hosts, and is refused with
    // a hint to enter the address by hand.
    if (h >= 9) {
      ZV_INFO(kLog,
              "[Receiver] interface {} ({}/{}) non balayée : sous-réseau trop vaste ({} hôtes). "
              "Saisissez l'adresse du serveur à la main si elle s'y trouve.",
              ia.name, identity::ipv4_text(ia.address), p, (std::uint64_t{1} << h) - 2);
      continue;
    }
    const in_addr_t n = ia.address & ia.netmask;
    const in_addr_t b = n | ~ia.netmask;
    ZV_INFO(kLog, "[Receiver] balayage de {}/{} via {}", identity::ipv4_text(n), p, ia.name);
    for (in_addr_t a = n + 1; a < b; ++a) out.push_back(a);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. It also decides
  // what the limit below keeps: five /24 subnets make 1270 addresses, of which the lowest 1024
  // stay.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxCandidates) {
    ZV_WARN(kLog, "[Receiver] {} adresses candidates, balayage limité aux {} premières", out.size(),
            kMaxCandidates);
    out.resize(kMaxCandidates);
  }
  return out;
}

std::vector<in_addr_t> scan_candidates() {
  return scan_candidates_of(identity::interface_addresses());
}

// The short TCP test comes first so that a silent address costs at most 400 ms and no HTTPS
// request. A host that accepts must then name itself "zelvio-receiver" in its /version answer,
// since other services may use the same port.
std::optional<DiscoveredReceiver> probe_scan_address(in_addr_t ip, const HttpClient& client) {
  const std::uint16_t port = scan_port();
  if (!tcp_accepts(ip, port, 400)) return std::nullopt;
  const std::string where = identity::ipv4_text(ip) + ":" + std::to_string(port);
  ZV_DEBUG(kLog, "[Receiver] {} accepte la connexion — vérification", where);
  auto r = client.send(http_get("https://" + where + "/version"));
  if (auto* e = std::get_if<HttpError>(&r)) {
    ZV_DEBUG(kLog, "[Receiver] {} : requête HTTPS échouée ({})", where, describe_error_chain(*e));
    return std::nullopt;
  }
  auto j = parse_json_strict(decoded_body(std::get<HttpResponse>(r)));
  Result<VersionResponse> v =
      j ? VersionResponse::from_json(*j) : Result<VersionResponse>(fail(j.error()));
  if (v && !v->name) v = fail(missing_field("name"));
  if (!v) {
    ZV_DEBUG(kLog, "[Receiver] {} : réponse non exploitable ({})", where, v.error());
    return std::nullopt;
  }
  if (*v->name != "zelvio-receiver") return std::nullopt;
  // This path learns neither a label nor a cabinet id, so the default label is used and the last
  // two fields stay empty.
  return DiscoveredReceiver{where, kDefaultLabel, v->version, std::nullopt, std::nullopt};
}

// Connecting a UDP socket makes the system pick the source address for that destination. That
// address is then looked up among the interfaces to get its netmask; the pair returned is address
// and mask, in host byte order.
std::optional<std::pair<in_addr_t, in_addr_t>> default_route_interface() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::nullopt;
  sockaddr_in to = to_sockaddr(0xCB007101u, 80);  // 203.0.113.1: selects the route, sends nothing
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return std::nullopt;
  const in_addr_t mine = ntohl(local.sin_addr.s_addr);
  auto list = identity::interface_addresses();
  if (!list) return std::nullopt;
  for (const auto& ia : *list)
    if (ia.is_ipv4 && ia.address == mine) return std::make_pair(ia.address, ia.netmask);
  return std::nullopt;
}

// Keeps one address per certificate fingerprint. Addresses whose fingerprint can't be obtained are
// all kept, since nothing shows that they belong to a server already listed.
std::vector<DiscoveredReceiver> merge_same_servers(
    std::vector<DiscoveredReceiver> found,
    const std::function<std::optional<std::string>(const std::string&)>& fingerprint_of,
    std::optional<std::pair<in_addr_t, in_addr_t>> route) {
  struct Kept {
    std::string fingerprint;
    int rank;
    DiscoveredReceiver rec;
  };
  std::vector<Kept> kept;
  std::vector<DiscoveredReceiver> unverified;
  for (auto& rec : found) {
    auto fp = fingerprint_of(rec.address);
    if (!fp) {
      unverified.push_back(std::move(rec));
      continue;
    }
    int rank = 1;
    if (route)
      if (auto a = identity::parse_ipv4(host_of(rec.address));
          a && ((*a ^ route->first) & route->second) == 0)
        rank = 0;
    auto it =
        std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.fingerprint == *fp; });
    if (it == kept.end()) {
      // A later address replaces the kept one only with a strictly better rank, so on a tie the
      // earlier one stays.
      kept.push_back({*fp, rank, std::move(rec)});
    } else if (it->rank <= rank) {
      ZV_DEBUG(kLog, "[Receiver] {} est le même serveur, adresse écartée", rec.address);
    } else {
      ZV_DEBUG(kLog, "[Receiver] {} remplacée par une adresse plus adaptée", it->rec.address);
      *it = {*fp, rank, std::move(rec)};
    }
  }
  std::vector<DiscoveredReceiver> out;
  for (auto& k : kept) out.push_back(std::move(k.rec));
  for (auto& u : unverified) out.push_back(std::move(u));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

static std::vector<DiscoveredReceiver> subnet_scan() {
  ZV_INFO(kLog, "[Receiver] balayage du sous-réseau demandé par l'utilisateur");
  const auto candidates = scan_candidates();
  if (candidates.empty()) return {};
  ZV_DEBUG(kLog, "[Receiver] balayage de {} adresses", candidates.size());
  auto client = inspection_http_client();
  if (!client) return {};
  // The permit is taken before a thread is started and given back when its probe ends, so at most
  // eight probes run at once and the loop waits in between.
  std::counting_semaphore<8> permits(8);
  // The vector has its full size before the first thread starts: each thread writes its own slot,
  // so no lock is needed and no growth can move the slots.
  std::vector<std::optional<DiscoveredReceiver>> results(candidates.size());
  std::vector<std::thread> probes;
  probes.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    permits.acquire();
    probes.emplace_back([&, i] {
      results[i] = probe_scan_address(candidates[i], *client);
      permits.release();
    });
  }
  std::vector<DiscoveredReceiver> out;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // The threads hold references to locals of this function, so all must be joined before it
    // returns. Joining also makes a slot's result visible here.
    probes[i].join();
    if (results[i]) out.push_back(std::move(*results[i]));
  }
  return out;
}

std::vector<DiscoveredReceiver> discover_receivers(bool deep) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system choose a free port; the answers are received on this same socket.
  sockaddr_in any = to_sockaddr(INADDR_ANY, 0);
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ZV_WARN(kLog, "[Receiver] socket de découverte indisponible : {}", errno_text());
    return {};
  }
  int on = 1;
  // Without SO_BROADCAST the system refuses to send to a broadcast address, so there is no point
  // in going on.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    ZV_WARN(kLog, "[Receiver] broadcast refusé par le système : {}", errno_text());
    return {};
  }
  const std::string probe = DiscoveryMsg::probe().encode();
  // A target that can't be reached is logged and the others are still tried.
  for (const auto& t : broadcast_targets()) {
    sockaddr_in to = to_sockaddr(t.address, t.port);
    if (::sendto(s.fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0)
      ZV_DEBUG(kLog, "[Receiver] sonde vers {}:{} impossible : {}", identity::ipv4_text(t.address),
               t.port, errno_text());
  }
  std::vector<DiscoveredReceiver> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  char buf[2048];
  for (;;) {
    // The wait is computed again from the fixed deadline on each turn, so a stream of datagrams
    // can't stretch the 1.5 seconds. The steady clock is unaffected by changes of the system time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupts poll without any datagram being ready; the loop resumes with the time
    // that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    auto msg = DiscoveryMsg::decode(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!msg || msg->proto != kProto || msg->type != "announce" || !msg->port) continue;
    // The host is the sender's address as the socket saw it, the port the one announced in the
    // message, because the datagram's own source port need not be the service port.
    const std::string address =
        identity::ipv4_text(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(*msg->port);
    // A server reached through several broadcast targets may answer more than once from one
    // address.
    if (std::any_of(found.begin(), found.end(),
                    [&](const auto& r) { return r.address == address; }))
      continue;
    found.push_back({address, msg->label.value_or(kDefaultLabel), msg->receiver_version,
                     msg->protocol_version, msg->cabinet_id});
  }
  if (found.empty() && deep) found = subnet_scan();
  if (found.size() >= 2) {
    if (auto client = inspection_http_client()) {
      // Any failure gives no fingerprint, and merge_same_servers then keeps the address as it is.
      // If the client itself can't be made, the list is returned unmerged.
      auto fingerprint_of = [&](const std::string& address) -> std::optional<std::string> {
        auto r = client->send(http_get("https://" + address + "/cert"));
        auto* resp = std::get_if<HttpResponse>(&r);
        if (!resp) return std::nullopt;
        auto j = parse_json_strict(decoded_body(*resp));
        if (!j) return std::nullopt;
        auto c = CertFingerprint::from_json(*j);
        if (!c) return std::nullopt;
        return c->fingerprint;
      };
      found = merge_same_servers(std::move(found), fingerprint_of, default_route_interface());
    }
  }
  ZV_INFO(kLog, "[Receiver] découverte LAN : {} serveur(s) trouvé(s)", found.size());
  return found;
}

}  // namespace zv::receiver
