// The capture token's state, messages and operations, private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"
#include "zelvio/network/capture_token/capture_token.h"

namespace zv::capture_token {

inline constexpr const char* kTokenLog = "zelvio_lib::network::capture_token";
inline constexpr const char* kTokenProto = "zelvio-capture-token";

using TokenClock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

enum class CaptureTokenRole { idle, holder, draining, blocked };
const char* role_name(CaptureTokenRole r);

struct TokenHolder {
  std::string device_id, device_name, nonce;
  TokenClock::time_point last_seen;
};
struct SeenClaim {
  std::string device_id, nonce;
  TokenClock::time_point seen_at;
};
struct PendingTakeover {
  std::string device_id, device_name;
};

struct CaptureTokenData {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> scope;
  std::optional<std::string> nonce;
  CaptureTokenRole role = CaptureTokenRole::idle;
  std::optional<TokenHolder> known_holder;
  std::optional<SeenClaim> last_claim;
  std::optional<PendingTakeover> takeover_request;
  std::set<std::string> pending_phone_photos;
  std::uint64_t seq = 0;
  std::shared_ptr<udp::socket> socket;
  // The watch's timer, which every change of `known_holder` wakes.
  std::weak_ptr<boost::asio::steady_timer> watch;
  std::uint64_t generation = 0;
  std::uint32_t conflicts_since_report = 0;
  bool name_confirmed = false;
  bool degraded = false;
};

class CaptureTokenState {
 public:
  CaptureTokenState(host::App app, CaptureTokenNetwork network, CaptureTokenTimings timings)
      : app_handle(std::move(app)), network(std::move(network)), timings(timings) {}
  ~CaptureTokenState();

  const host::App app_handle;
  const CaptureTokenNetwork network;
  const CaptureTokenTimings timings;
  AsyncRwLock<CaptureTokenData> data;

  // The token's own event loop: receive loop, watch, heartbeats, hand-overs and every send.
  // Held apart so that a stop can drop the handlers, which hold shares of this state.
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
  std::thread io_thread;
};
using TokenStatePtr = std::shared_ptr<CaptureTokenState>;

// Builds the state; never fails.
std::shared_ptr<CaptureTokenState> load_capture_token_state(
    host::App app, CaptureTokenNetwork network = CaptureTokenNetwork::from_environment(),
    CaptureTokenTimings timings = CaptureTokenTimings::from_environment());
// Opens the UDP socket and starts the receive loop and the watch on the state's own loop; a
// socket that cannot be opened leaves the state degraded. Returns once started.
void run_capture_token_listener(const std::shared_ptr<CaptureTokenState>& state);
// Ends the state's loop and drops its socket (tests; the program never stops the token).
void stop_capture_token(CaptureTokenState& state);
void capture_token_add_pending_phone_photo(CaptureTokenState& s, const std::string& file_name);
void capture_token_remove_pending_phone_photo(CaptureTokenState& s, const std::string& file_name);

// ---- settings file and status

struct CaptureTokenConfig {
  std::optional<std::string> device_name;
  bool name_confirmed = false;
  std::uint32_t conflicts_since_report = 0;
};
// Strict: a repeated key, a wrong type, a number out of range or trailing text refuse the file.
Result<CaptureTokenConfig> parse_capture_token_config(std::string_view text);
std::string format_capture_token_config(const CaptureTokenConfig& c);
void save_capture_token_config(const CaptureTokenData& d);

bool holder_is_fresh(const CaptureTokenData& d, const CaptureTokenState& s,
                     TokenClock::time_point now = TokenClock::now());
// The status record, keys in the answer's order.
ordered_json capture_token_status(const CaptureTokenData& d, const CaptureTokenState& s);
void emit_capture_token_state(const CaptureTokenData& d, const CaptureTokenState& s);

// ---- messages

enum class TokenMsgType { claim, heartbeat, release, takeoverRequest };

// One datagram. Claims and heartbeats fill every field but `device_name` means "deviceName";
// releases carry proto, scope, device_id and nonce; takeover requests add device_name.
struct TokenMsg {
  TokenMsgType type = TokenMsgType::claim;
  std::string proto = kTokenProto;
  std::uint8_t v = 1;
  std::string scope, device_id, device_name, nonce;
  std::uint64_t seq = 0;
  std::string state = "holder";
  std::uint64_t ttl_ms = 10000;

  bool is_announce() const {
    return type == TokenMsgType::claim || type == TokenMsgType::heartbeat;
  }
  ordered_json to_json() const;
};

std::optional<TokenMsg> parse_token_msg(std::string_view datagram);
// Raises `seq` (saturating) and gives the announce of this workstation, typed `type`.
TokenMsg build_token_announce(CaptureTokenData& d, TokenMsgType type);
TokenMsg build_token_release(const CaptureTokenData& d);

struct InterfaceAddress {
  std::uint32_t address = 0, netmask = 0;  // host order
  std::optional<std::uint32_t> broadcast;
};
std::vector<udp::endpoint> broadcast_targets_from(const std::vector<InterfaceAddress>& addrs,
                                                  unsigned short port);
std::vector<udp::endpoint> capture_token_broadcast_targets(const CaptureTokenNetwork& n);
// Sends on the token's event loop and waits for it; a lost send is only logged.
void send_capture_token_broadcast(const TokenStatePtr& s, const std::shared_ptr<udp::socket>& sock,
                                  const TokenMsg& msg);
// The same, from the event loop itself.
void send_capture_token_broadcast_here(const CaptureTokenState& s, udp::socket& sock,
                                       const TokenMsg& msg);

// (nonce, device id) pairs: the lower one keeps the token.
bool pair_less(std::string_view nonce_a, std::string_view id_a, std::string_view nonce_b,
               std::string_view id_b);

// ---- listener, timers, hand-over, log

void handle_token_msg(const TokenStatePtr& s, const TokenMsg& msg);
void become_capture_token_holder(const TokenStatePtr& s);
void start_capture_token_watch(const TokenStatePtr& s);
// Called, under the write lock, by whatever changes `known_holder`.
void wake_capture_token_watch(const CaptureTokenData& d, const CaptureTokenState& s);
void release_capture_token_after_drain(const TokenStatePtr& s);
void append_capture_token_log(const std::string& kind, const std::string& peer,
                              std::optional<std::uint64_t> drain_ms);

// ---- command bodies

struct ClaimResult {
  bool acquired = true;
  std::optional<std::string> holder_name;
  ordered_json to_json() const;
};
ClaimResult capture_token_acquire(const TokenStatePtr& s);
void capture_token_release(const TokenStatePtr& s);
ClaimResult capture_token_takeover(const TokenStatePtr& s, bool force);
void capture_token_configure(CaptureTokenState& s, const std::string& scope_hash);
Status capture_token_set_device_name(CaptureTokenState& s, const std::string& name);
void capture_token_confirm_conflict_report(CaptureTokenState& s, std::uint32_t count);

}  // namespace zv::capture_token
