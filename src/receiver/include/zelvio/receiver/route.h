// How a paired practice server is reached: a route remembered for 300 s, the stored LAN
// address (GET /healthz, 2.5 s), servers found by a discovery broadcast, then the relay
// tunnel. A server on the LAN is recognised only by its pinned certificate.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/receiver/discovery.h"
#include "zelvio/receiver/pairing_store.h"

namespace zv::receiver {

// The optional "remote" argument of the commands that reach the practice server.
struct RemoteParams {
  std::string relayUrl;
  std::optional<std::string> receiverId;
  std::string token;
  // An object, or an array [relayUrl, receiverId, token].
  static Result<RemoteParams> from_json(const json& j);
};

// The "remote" argument of receiver_pair: {"receiverId": …} or [receiverId].
struct RemotePairParams {
  std::string receiverId;
  static Result<RemotePairParams> from_json(const json& j);
};

enum class ReceiverRoute { Lan, Relay };
const char* route_text(ReceiverRoute r);  // "lan", "relay"

struct RelayParams {
  std::string relay_url;
  std::string receiver_id;
  std::string token;
};

struct ResolvedRoute {
  ReceiverPairing pairing;  // its address is the one to put after "https://"
  std::optional<std::string> rediscovered_address;
  ReceiverRoute via = ReceiverRoute::Lan;
};

// Remembers per certificate fingerprint how the server was last reached. An entry is valid
// while fewer than 300 whole seconds have passed. The lock is held for one map operation.
class RouteCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RouteCache(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}
  struct Entry {
    std::string address;
    ReceiverRoute via;
  };
  std::optional<Entry> valid(const std::string& fingerprint);
  void remember(const std::string& fingerprint, ReceiverRoute via, const std::string& address);
  void forget(const std::string& fingerprint);

 private:
  struct Stored {
    std::string address;
    ReceiverRoute via;
    std::chrono::steady_clock::time_point stored_at;
  };
  Clock now_;
  std::mutex lock_;
  std::map<std::string, Stored> entries_;
};

RouteCache& route_cache();

// The seams of a resolution, so that tests can stand in for the network.
struct RouteDeps {
  std::function<bool(const ReceiverPairing&, const std::string&)> probe;
  std::function<std::vector<DiscoveredReceiver>()> discover;
  std::function<Result<std::string>(const RelayParams&)> open_relay;
};
RouteDeps default_route_deps();

Result<ResolvedRoute> resolve_route(const ReceiverPairing& pairing,
                                    const std::optional<RemoteParams>& remote);
Result<ResolvedRoute> resolve_route(const ReceiverPairing& pairing,
                                    const std::optional<RemoteParams>& remote, RouteCache& cache,
                                    const RouteDeps& deps);
bool probe_lan_address(const ReceiverPairing& pairing, const std::string& address);
std::optional<RelayParams> relay_params(const std::optional<RemoteParams>& remote,
                                        const ReceiverPairing& pairing);
Result<std::string> open_relay_route(const std::string& relay_url, const std::string& receiver_id,
                                     const std::string& token);
void remember_route(const std::string& fingerprint, ReceiverRoute via, const std::string& address);
void forget_cached_route(const std::string& fingerprint);
std::optional<std::string> explain_route_failure(const ReceiverPairing& pairing, ReceiverRoute via);

}  // namespace zv::receiver
