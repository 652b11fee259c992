// The relay tunnel client: a practice server that is not on the local network, presented as
// a plain TCP endpoint on 127.0.0.1. Every local connection accepted there is carried by a
// WebSocket session of its own to the relay ("wss://" over TLS, "ws://" plain), which joins
// it to the practice server (path /client) or to the holder of an envoi (path /envoi). The
// bytes are opaque: TLS between the local client and the server passes through unchanged.
//
// Tunnels run on one I/O thread of their own. Every function here may be called from any
// thread; none blocks on the network.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelvio/core/result.h"

namespace zv::tunnel {

struct TunnelParams {
  std::string relay_url;
  std::string receiver_id;              // empty in pickup mode
  std::string token;                    // empty in pickup mode; never logged
  std::string device_id;                // empty in pickup mode
  std::optional<std::string> envoi_id;  // present: pickup mode
  // How long opening a session may take (resolution, TCP, TLS, upgrade).
  std::chrono::milliseconds handshake_timeout{20000};
};

// The outcome of a tunnel's latest session attempt.
struct Idle {};
struct Open {};
struct Refused {
  std::string code;
  std::uint16_t status_code = 0;
};
struct Failed {
  std::string message;
};
using TunnelStatus = std::variant<Idle, Open, Refused, Failed>;

struct TunnelState;

// Owns a running tunnel; dropping it stops the tunnel (the listener closes; sessions already
// running end by themselves).
class TunnelHandle {
 public:
  TunnelHandle(sockaddr_in local, std::shared_ptr<TunnelState> state);
  TunnelHandle(TunnelHandle&&) noexcept;
  TunnelHandle& operator=(TunnelHandle&&) noexcept;
  ~TunnelHandle();

  const sockaddr_in& local_addr() const { return local_; }
  // "127.0.0.1:52817"
  std::string local_addr_text() const;
  const std::shared_ptr<TunnelState>& state() const { return state_; }

 private:
  sockaddr_in local_{};
  std::shared_ptr<TunnelState> state_;
};

// Binds 127.0.0.1:0 and starts accepting; does not contact the relay. Fails with the
// system's error text.
Result<TunnelHandle> start_tunnel(TunnelParams params);
TunnelParams tunnel_params(const TunnelHandle& h);
// Sessions started afterwards use the new values; running ones keep theirs.
void set_tunnel_params(const TunnelHandle& h, TunnelParams params);
TunnelStatus tunnel_status(const TunnelHandle& h);
void stop_tunnel(TunnelHandle& h);

// The code of a relay's refusal of a session: its answer body's JSON "error" text, else
// "http_<status>".
std::string relay_refusal_code(std::string_view body, unsigned status);

// What the relay's sessions are checked against: a root list built into the program from
// the public web authorities, never the system store.
std::string relay_root_certificates_pem();

}  // namespace zv::tunnel
