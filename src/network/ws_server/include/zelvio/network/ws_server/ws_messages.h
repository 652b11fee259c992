// The JSON messages of the phone WebSocket: what a phone sends (read strictly) and what the
// workstation sends back (written compactly, "type" then "payload").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::ws_server {

struct MobileIdentifyPayload {
  std::string device_id, device_name, model, os;
  std::vector<std::string> features;
};

// "mobile:identify" carries its payload; "mobile:status" has none.
struct IncomingWsMessage {
  enum class Type { Identify, Status } type = Type::Status;
  MobileIdentifyPayload identify;
};

// The text of one frame: exactly one JSON value, an object (any key order) or a two-element
// array; a key given twice is an error. The error text names what is wrong. `named`, when
// given, receives the type the frame names whenever that much could be read, even if its payload
// could not.
Result<IncomingWsMessage> read_incoming_ws_message(
    std::string_view text, std::optional<IncomingWsMessage::Type>* named = nullptr);

struct MobileStatus {
  bool is_connected = false;
  std::string device_id, device_name, model, os, ip_address, connected_at;
};

// Compact texts of the outgoing messages.
std::string ws_connection_message();
std::string ws_identified_message();
// "mobile:identified" with "success" false and the reason last, for an identification that could
// not be read.
std::string ws_identify_unreadable_message(const std::string& reason);
std::string ws_status_message(const MobileStatus& s);
std::string ws_photo_ingested_message(const std::string& filename, bool success,
                                      const std::optional<std::string>& error);
std::string ws_capture_moved_message(const std::string& device_name);
std::string ws_capture_inactive_message();
// "remote:pairing-failed" for a phone past the viewer pairings one connection may make.
std::string ws_viewer_pairing_refused_message(std::size_t most);

// The "data" of /status and of the status reply.
ordered_json mobile_status_json(const MobileStatus& s);

}  // namespace zv::ws_server
