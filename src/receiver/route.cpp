/*
 * Finds the address where a paired server can be reached now: the remembered route first, then the
 * paired address, then what discovery finds on the local network, and last a tunnel through the
 * relay. Whatever worked goes into a cache keyed by certificate fingerprint, which the callers can
 * also fill or clear themselves. Probe, discovery and tunnel are passed in as functions, so the
 * order of the steps does not depend on how they are done.
 */
#include "zelvio/receiver/route.h"

#include "zelvio/core/log.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/remote.h"

namespace zv::receiver {
namespace {

constexpr const char* kLog = "zelvio_lib::receiver::route";
constexpr auto kValidFor = std::chrono::seconds(300);

// Works on a copy of the pairing and replaces its address only. `rediscovered` is filled when
// discovery found the server somewhere other than the paired address.
ResolvedRoute route_to(const ReceiverPairing& p, const std::string& address, ReceiverRoute via,
                       std::optional<std::string> rediscovered = std::nullopt) {
  ResolvedRoute r{p, std::move(rediscovered), via};
  r.pairing.address = address;
  return r;
}

}  // namespace

Result<RemoteParams> RemoteParams::from_json(const json& j) {
  RemoteParams p;
  if (j.is_array()) {
    // The array form goes by position: relayUrl, receiverId, token. Another length is refused
    // before any element is read.
    if (j.size() != 3)
      return fail("invalid length " + std::to_string(j.size()) + ", expected 3 elements");
    ZV_TRY(p.relayUrl, read_value<std::string>(j[0]));
    ZV_TRY(p.receiverId, read_value<std::optional<std::string>>(j[1]));
    ZV_TRY(p.token, read_value<std::string>(j[2]));
    return p;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct RemoteParams"));
  FieldReader r(j, "struct RemoteParams");
  r.req("relayUrl", p.relayUrl).req("receiverId", p.receiverId).req("token", p.token);
  return r.finish(std::move(p));
}

Result<RemotePairParams> RemotePairParams::from_json(const json& j) {
  RemotePairParams p;
  if (j.is_array()) {
    if (j.size() != 1)
      return fail("invalid length " + std::to_string(j.size()) + ", expected 1 element");
    ZV_TRY(p.receiverId, read_value<std::string>(j[0]));
    return p;
  }
  if (!j.is_object()) return fail(invalid_type(j, "struct RemotePairParams"));
  FieldReader r(j, "struct RemotePairParams");
  r.req("receiverId", p.receiverId);
  return r.finish(std::move(p));
}

const char* route_text(ReceiverRoute r) { return r == ReceiverRoute::Lan ? "lan" : "relay"; }

// Gives a copy, so the caller needs no lock. An expired entry stays in the map until it is
// overwritten or forgotten.
std::optional<RouteCache::Entry> RouteCache::valid(const std::string& fingerprint) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(fingerprint);
  if (it == entries_.end()) return std::nullopt;
  // Cut to whole seconds: 299.9 s counts as 299 and is still valid, 300 s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - it->second.stored_at);
  if (age >= kValidFor) return std::nullopt;
  return Entry{it->second.address, it->second.via};
}

void RouteCache::remember(const std::string& fingerprint, ReceiverRoute via,
                          const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  entries_[fingerprint] = {address, via, now_()};
}

void RouteCache::forget(const std::string& fingerprint) {
  std::lock_guard<std::mutex> g(lock_);
  entries_.erase(fingerprint);
}

RouteCache& route_cache() {
  static auto* c = new RouteCache;
  return *c;
}

// A client that cannot be built, a failed request and a status such as 503 all count as not
// reachable.
bool probe_lan_address(const ReceiverPairing& pairing, const std::string& address) {
  auto client = receiver_http_client(pairing.certFingerprint, std::chrono::milliseconds(2500));
  if (!client) return false;
  auto r = client->send(http_get("https://" + address + "/healthz"));
  const auto* resp = std::get_if<HttpResponse>(&r);
  return resp && resp->status >= 200 && resp->status <= 299;
}

std::optional<RelayParams> relay_params(const std::optional<RemoteParams>& remote,
                                        const ReceiverPairing& pairing) {
  if (!remote) return std::nullopt;
  // The id kept in the pairing wins over the one sent with the remote parameters; without either
  // there is no relay route.
  std::optional<std::string> id = pairing.receiverId ? pairing.receiverId : remote->receiverId;
  if (!id) return std::nullopt;
  return RelayParams{remote->relayUrl, *id, remote->token};
}

Result<std::string> open_relay_route(const std::string& relay_url, const std::string& receiver_id,
                                     const std::string& token) {
  return ensure_tunnel(relay_url, receiver_id, token);
}

RouteDeps default_route_deps() {
  return {
      probe_lan_address, [] { return discover_receivers(false); },
      [](const RelayParams& r) { return open_relay_route(r.relay_url, r.receiver_id, r.token); }};
}

Result<ResolvedRoute> resolve_route(const ReceiverPairing& pairing,
                                    const std::optional<RemoteParams>& remote) {
  return resolve_route(pairing, remote, route_cache(), default_route_deps());
}

Result<ResolvedRoute> resolve_route(const ReceiverPairing& pairing,
                                    const std::optional<RemoteParams>& remote, RouteCache& cache,
                                    const RouteDeps& deps) {
  const std::string& key = pairing.certFingerprint;
  // A cached local address is returned without a probe. If the server has moved since, the search
  // starts again only once the entry is forgotten or expires.
  if (auto hit = cache.valid(key)) {
    if (hit->via == ReceiverRoute::Lan) return route_to(pairing, hit->address, ReceiverRoute::Lan);
    // A relay route is ensured again (a running tunnel is reused) and not renewed.
    if (auto rp = relay_params(remote, pairing)) {
      // A tunnel that cannot be opened ends the call here, with its error, and the local network
      // is not tried.
      ZV_TRY(std::string local, deps.open_relay(*rp));
      return route_to(pairing, local, ReceiverRoute::Relay);
    }
  }
  if (!pairing.address.empty() && deps.probe(pairing, pairing.address)) {
    cache.remember(key, ReceiverRoute::Lan, pairing.address);
    return route_to(pairing, pairing.address, ReceiverRoute::Lan);
  }
  for (const auto& found : deps.discover()) {
    // This address has just failed its probe above.
    if (found.address == pairing.address) continue;
    if (!deps.probe(pairing, found.address)) continue;
    ZV_INFO(kLog, "[Receiver] serveur du cabinet retrouvé à {}", found.address);
    cache.remember(key, ReceiverRoute::Lan, found.address);
    return route_to(pairing, found.address, ReceiverRoute::Lan, found.address);
  }
  auto rp = relay_params(remote, pairing);
  if (!rp) {
    if (!pairing.address.empty())
      return fail(
          "Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront "
          "au retour du serveur.");
    return fail(
        "Serveur du cabinet injoignable : l'accès extérieur n'est pas disponible pour ce poste.");
  }
  ZV_TRY(std::string local, deps.open_relay(*rp));
  // For the next 300 seconds calls go straight to the relay, without probe or discovery. As later
  // hits do not renew the entry, the local network gets its turn again after that.
  cache.remember(key, ReceiverRoute::Relay, local);
  return route_to(pairing, local, ReceiverRoute::Relay);
}

void remember_route(const std::string& fingerprint, ReceiverRoute via, const std::string& address) {
  route_cache().remember(fingerprint, via, address);
}

void forget_cached_route(const std::string& fingerprint) { route_cache().forget(fingerprint); }

std::optional<std::string> explain_route_failure(const ReceiverPairing& pairing,
                                                 ReceiverRoute via) {
  // Only a relay route has a tunnel whose status could explain the failure.
  if (via != ReceiverRoute::Relay || !pairing.receiverId) return std::nullopt;
  return tunnel_message(*pairing.receiverId);
}

}  // namespace zv::receiver
