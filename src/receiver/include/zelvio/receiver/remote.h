// Relay tunnels to practice servers, one per receiver id for the whole process, and the
// French text of the relay's last refusal. The user interface, the status, the sync and
// case sending share them, hence one local port per receiver.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/tunnel/tunnel.h"

namespace zv::receiver {

// The user's text for a tunnel's last outcome; nothing while idle or open.
std::optional<std::string> relay_close_message(const tunnel::TunnelStatus& status);

// The local address ("127.0.0.1:port") of the receiver's tunnel, started or reused (its
// token and device id renewed). Refuses a relay address that is neither "wss://" nor a
// loopback "ws://" (which would carry the token in the clear).
Result<std::string> ensure_tunnel(const std::string& relay_url, const std::string& receiver_id,
                                  const std::string& token);
// Why the relay refused or failed the receiver's last session, if it did.
std::optional<std::string> tunnel_message(const std::string& receiver_id);

}  // namespace zv::receiver
