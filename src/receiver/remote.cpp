/*
 * Keeps one local tunnel per receiver id while the process runs, and turns a tunnel's last status
 * into a message for the user. A caller gives the relay address, the receiver id and a token, and
 * gets back the local address to connect to. When a request through that address fails, the same
 * id leads to the reason. Both paths share one map and its lock, so callers on several threads
 * take turns.
 */
#include "zelvio/receiver/remote.h"

#include <map>
#include <mutex>

#include "zelvio/core/text.h"
#include "zelvio/identity/identity.h"
#include "zelvio/identity/interfaces.h"
#include "zelvio/receiver/pairing_store.h"

namespace zv::receiver {
namespace {

struct TunnelRegistry {
  // Held from look-up to the last change of the map, binding a new listener included.
  std::mutex lock;
  std::map<std::string, tunnel::TunnelHandle> tunnels;
};

TunnelRegistry& registry() {
  static auto* r = new TunnelRegistry;  // lives until the process ends
  return *r;
}

// The host of a "ws://" address is loopback: 127.0.0.0/8, ::1 or localhost.
bool loopback_ws(std::string_view url) {
  std::string_view rest = url.substr(5);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With "localhost:x@host" the cut at the last colon would leave "localhost", although the
  // connection goes to "host".
  if (authority.find('@') != authority.npos) return false;
  std::string host;
  if (authority.starts_with("[")) {
    host = std::string(authority.substr(1, authority.find(']') - 1));
  } else {
    host = std::string(authority.substr(0, authority.rfind(':')));
  }
  host = ascii_lower_text(host);
  if (host == "localhost" || host == "::1") return true;
  auto ip = identity::parse_ipv4(host);
  return ip && (*ip >> 24) == 127;
}

}  // namespace

std::optional<std::string> relay_close_message(const tunnel::TunnelStatus& status) {
  if (const auto* f = std::get_if<tunnel::Failed>(&status))
    return "Relais Zelvio injoignable (connexion Internet ?) — " + f->message;
  const auto* r = std::get_if<tunnel::Refused>(&status);
  // A status that is neither a failure nor a refusal has nothing to explain.
  if (!r) return std::nullopt;
  if (r->code == "invalid_token") return "Session expirée : reconnectez-vous à Zelvio.";
  if (r->code == "pairing_timeout" || r->code == "receiver_offline")
    return "Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus "
           "Internet). Vos données restent sur ce poste et se synchroniseront à son retour.";
  if (r->code == "too_many_sessions")
    return "Trop de connexions simultanées depuis ce poste. Réessayez dans un instant.";
  return "Accès extérieur refusé (" + r->code + ").";
}

Result<std::string> ensure_tunnel(const std::string& relay_url, const std::string& receiver_id,
                                  const std::string& token) {
  std::string url = trim_unicode(relay_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const bool secure = url.starts_with("wss://");
  if (!secure && !(url.starts_with("ws://") && loopback_ws(url)))
    return fail("Adresse du relais invalide.");
  ZV_TRY(std::string device, identity::get_hardware_id_body());
  tunnel::TunnelParams params{url, receiver_id, token, device, std::nullopt};

  auto& reg = registry();
  std::lock_guard<std::mutex> g(reg.lock);
  if (auto it = reg.tunnels.find(receiver_id); it != reg.tunnels.end()) {
    // Compared after trimming, so a trailing slash does not restart the tunnel. A running one
    // takes the new token and keeps its local address.
    if (tunnel::tunnel_params(it->second).relay_url == url) {
      tunnel::set_tunnel_params(it->second, std::move(params));
      return it->second.local_addr_text();
    }
    reg.tunnels.erase(it);  // another relay: the old tunnel stops
  }
  auto h = tunnel::start_tunnel(std::move(params));
  if (!h) return fail("tunnel local impossible : " + h.error());
  std::string local = h->local_addr_text();
  reg.tunnels.insert_or_assign(receiver_id, std::move(*h));
  return local;
}

std::optional<std::string> tunnel_message(const std::string& receiver_id) {
  auto& reg = registry();
  std::optional<tunnel::TunnelStatus> st;
  {
    // Only the status is taken under the lock; the message is built once it is free.
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.tunnels.find(receiver_id);
    if (it != reg.tunnels.end()) st = tunnel::tunnel_status(it->second);
  }
  if (!st) return std::nullopt;
  return relay_close_message(*st);
}

}  // namespace zv::receiver
