#include <fmt/format.h>

#include "zelvio/core/record_reader.h"
#include "zelvio/network/ws_server/ws_messages.h"

namespace zv::ws_server {

namespace {

constexpr const char* kIdentify = "mobile:identify";
constexpr const char* kStatus = "mobile:status";

Result<IncomingWsMessage> read_payload(const std::string& type, const json* payload) {
  IncomingWsMessage m;
  if (type == kStatus) {
    if (payload && !payload->is_null())
      return fail("invalid type: payload of mobile:status must be null");
    m.type = IncomingWsMessage::Type::Status;
    return m;
  }
  if (!payload) return fail("missing field `payload`");
  m.type = IncomingWsMessage::Type::Identify;
  auto& p = m.identify;
  std::optional<std::vector<std::string>> features;
  ZV_TRY_VOID(read_record(*payload, "MobileIdentifyPayload",
                          {text_field("deviceId", p.device_id),
                           text_field("deviceName", p.device_name), text_field("model", p.model),
                           text_field("os", p.os), typed_field("features", false, features)},
                          4));
  if (features) p.features = std::move(*features);
  return m;
}

Result<std::string> read_type(const json& t) {
  if (!t.is_string()) return fail("invalid type: `type` must be a string");
  const auto& s = t.get_ref<const std::string&>();
  if (s != kIdentify && s != kStatus)
    return fail("unknown variant `" + s + "`, expected `mobile:identify` or `mobile:status`");
  return s;
}

std::string message(const char* type, ordered_json payload) {
  ordered_json m;
  m["type"] = type;
  m["payload"] = std::move(payload);
  return dump_compact(m);
}

ordered_json text_payload(const char* text) {
  ordered_json p;
  p["message"] = text;
  return p;
}

}  // namespace

Result<IncomingWsMessage> read_incoming_ws_message(std::string_view text,
                                                   std::optional<IncomingWsMessage::Type>* named) {
  ZV_TRY(auto j, parse_json_strict(text));
  const json* type_value = nullptr;
  const json* payload = nullptr;
  if (j.is_array()) {
    if (j.size() != 2)
      return fail("invalid length " + std::to_string(j.size()) + ", expected 2 elements");
    type_value = &j[0];
    payload = &j[1];
  } else {
    if (!j.is_object()) return fail("invalid type: expected an object with `type` and `payload`");
    auto t = j.find("type");
    if (t == j.end()) return fail("missing field `type`");
    type_value = &*t;
    if (auto p = j.find("payload"); p != j.end()) payload = &*p;
  }
  ZV_TRY(auto type, read_type(*type_value));
  if (named)
    *named =
        type == kIdentify ? IncomingWsMessage::Type::Identify : IncomingWsMessage::Type::Status;
  return read_payload(type, payload);
}

ordered_json mobile_status_json(const MobileStatus& s) {
  ordered_json j;
  j["isConnected"] = s.is_connected;
  if (s.is_connected) {
    j["deviceId"] = s.device_id;
    j["deviceName"] = s.device_name;
    j["model"] = s.model;
    j["os"] = s.os;
    j["ipAddress"] = s.ip_address;
    j["connectedAt"] = s.connected_at;
  }
  return j;
}

std::string ws_connection_message() {
  return message("connection", text_payload("Connected to Zelvio server"));
}

std::string ws_identified_message() {
  ordered_json p;
  p["success"] = true;
  p["capabilities"]["photoAck"] = true;
  return message("mobile:identified", std::move(p));
}

std::string ws_identify_unreadable_message(const std::string& reason) {
  ordered_json p;
  p["success"] = false;
  p["capabilities"]["photoAck"] = true;
  p["error"] = "Identification illisible : " + reason;
  return message("mobile:identified", std::move(p));
}

std::string ws_status_message(const MobileStatus& s) {
  return message("mobile:status", mobile_status_json(s));
}

std::string ws_photo_ingested_message(const std::string& filename, bool success,
                                      const std::optional<std::string>& error) {
  ordered_json p;
  p["filename"] = filename;
  p["success"] = success;
  if (error) p["error"] = *error;
  return message("photo:ingested", std::move(p));
}

std::string ws_capture_moved_message(const std::string& device_name) {
  ordered_json p;
  p["device_name"] = device_name;
  return message("capture:moved", std::move(p));
}

std::string ws_viewer_pairing_refused_message(std::size_t most) {
  // The frame and key order of the viewer pairing's own refusal, which the phone already reads.
  ordered_json m;
  m["payload"]["message"] = fmt::format(
      "Accès visionneuse non envoyé : cette connexion a déjà appairé {} appareils, le maximum",
      most);
  m["type"] = "remote:pairing-failed";
  return dump_compact(m);
}

std::string ws_capture_inactive_message() {
  return message("capture:inactive",
                 text_payload("Aucune session de capture en cours sur ce poste"));
}

}  // namespace zv::ws_server
