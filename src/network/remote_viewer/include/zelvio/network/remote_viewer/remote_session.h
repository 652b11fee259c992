// A tablet's WebSocket session on /remote/ws, without its transport: the hello, the
// registration with its welcome and follow-up messages, the handling of each text frame, and
// the clean-up. The transport (remote_router.h) calls these in order and owns the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/network/remote_viewer/remote_viewer.h"

namespace zv::remote_viewer {

struct HelloPayload {
  std::uint32_t v = 0;
  std::string device_id, device_name, model, os, app_version, role;
  std::vector<std::string> features;
  static Result<HelloPayload> from_json(const json& j);
};

// The first frame's text as a hello: a JSON object of type "hello" whose payload reads; any
// failure means no valid hello.
Result<HelloPayload> read_hello(std::string_view text);
// The "error" message for a hello of another protocol version than 1.
std::string version_error_message(std::uint32_t v);
// Whether the hello's role is one this workstation serves: "viewer", "inbox", or none given
// (a viewer).
bool known_role(const HelloPayload& hello);
// The "error" message for a hello of another role.
std::string role_error_message();

struct TabletSession {
  std::string token;
  std::string peer;  // IP address without port
  std::string conn_id;
  std::string display_name;
  std::string role;
  std::shared_ptr<RemoteQueue> queue;
  bool registered = false;
};

// Registers the connection (the entry turns active, duplicates merge, the registry is saved and
// announced) and answers the welcome followed by the cached view (viewer) or the waiting batches
// (inbox); nothing when the entry is gone.
std::optional<std::vector<std::string>> register_tablet_session(RemoteViewerState& state,
                                                                TabletSession& session,
                                                                const HelloPayload& hello);
// One text frame after the welcome: a log line, an outbox acknowledgement or a command relayed
// to the page as "remote:command".
void handle_tablet_text(RemoteViewerState& state, const TabletSession& session,
                        std::string_view text);
// The end of a registered session: its connection goes, lastSeen is refreshed, the page told.
void end_tablet_session(RemoteViewerState& state, const TabletSession& session);

}  // namespace zv::remote_viewer
