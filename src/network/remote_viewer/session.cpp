/*
 * Carries a tablet's connection from its first frame to its end. read_hello decodes the hello, and
 * register_tablet_session ties the session to the device entry holding its token and returns the
 * frames to send first. After that handle_tablet_text sorts incoming frames into log lines, outbox
 * acknowledgements and commands for the app, and end_tablet_session undoes the registration. The
 * last two rely on the connection id, name and registered flag that registration writes into the
 * session.
 */
#include "remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/uuid.h"
#include "zelvio/network/remote_viewer/remote_session.h"

namespace zv::remote_viewer {

using remote_outbox::pending_batches_for_device;
using remote_outbox::registry_time_text;

namespace {

// Order in which stored messages are replayed to a new viewer; a type with nothing stored is
// skipped.
const char* const kReplayOrder[] = {"state", "gallery", "geom", "view", "strokes"};

// A missing key keeps the default and counts as success; a key that is present must read as T, so
// "deviceName":null fails.
template <class T>
bool take(const json& p, const char* key, T& out) {
  auto it = p.find(key);
  if (it == p.end()) return true;
  auto r = read_value<T>(*it);
  if (!r) return false;
  out = std::move(r).value();
  return true;
}

}  // namespace

Result<HelloPayload> HelloPayload::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct HelloPayload"));
  HelloPayload h;
  // A version written with a fraction (1.0) is no integer.
  if (auto v = j.find("v"); v != j.end() && !v->is_number_integer() && !v->is_number_unsigned())
    return fail(invalid_type(*v, "u32"));
  // An empty object is valid and leaves v at 0, which lets the caller answer with a version error
  // instead of a parse error.
  if (!take(j, "v", h.v) || !take(j, "deviceId", h.device_id) ||
      !take(j, "deviceName", h.device_name) || !take(j, "model", h.model) || !take(j, "os", h.os) ||
      !take(j, "appVersion", h.app_version) || !take(j, "role", h.role) ||
      !take(j, "features", h.features))
    return fail("invalid hello payload");
  return h;
}

Result<HelloPayload> read_hello(std::string_view text) {
  ZV_TRY(json j, parse_json(text));
  if (!j.is_object()) return fail("not an object");
  auto type = j.find("type");
  if (type == j.end() || *type != "hello") return fail("not a hello");
  auto payload = j.find("payload");
  // A missing payload is passed on as null, so that from_json refuses both in the same way.
  return HelloPayload::from_json(payload == j.end() ? json(nullptr) : *payload);
}

std::string version_error_message(std::uint32_t v) {
  // Above 1 the tablet is ahead of this PC; otherwise, as with 0 for a missing version, its app is
  // behind.
  const char* text =
      v > 1 ? "Mettez à jour Zelvio sur le PC." : "Mettez à jour l'appli Zelvio sur cet appareil.";
  return remote_envelope_text(
      json{{"type", "error"}, {"payload", {{"code", "version"}, {"message", text}}}});
}

// The match is exact: "Inbox" or "inbox " is unknown, while an absent role passes and later counts
// as viewer.
bool known_role(const HelloPayload& hello) {
  return hello.role.empty() || hello.role == "viewer" || hello.role == "inbox";
}

std::string role_error_message() {
  return remote_envelope_text(json{
      {"type", "error"},
      {"payload",
       {{"code", "role"},
        {"message", "Rôle d'appareil inconnu de ce poste : « viewer » ou « inbox » attendu."}}}});
}

// Returns nothing when no entry holds the token. The registered flag then stays false, so ending
// the session merely closes its queue.
std::optional<std::vector<std::string>> register_tablet_session(RemoteViewerState& state,
                                                                TabletSession& s,
                                                                const HelloPayload& hello) {
  s.conn_id = uuid_v4();
  s.display_name = is_blank(hello.device_name) ? "Tablette" : hello.device_name;
  s.role = hello.role == "inbox" ? "inbox" : "viewer";
  if (!s.queue) s.queue = std::make_shared<RemoteQueue>();
  std::vector<std::string> out;
  {
    // One lock covers the registration and the list of waiting batches. A batch submitted
    // meanwhile is therefore either already in that list or offered through the new connection's
    // queue.
    auto g = state.write();
    std::size_t pos = g->devices.size();
    for (std::size_t i = 0; i < g->devices.size(); ++i)
      if (tokens_equal(g->devices[i].token, s.token)) {
        pos = i;
        break;
      }
    if (pos == g->devices.size()) return std::nullopt;
    RemoteDevice& d = g->devices[pos];
    d.status = "active";
    d.last_seen = registry_time_text(g->now());
    d.device_id = hello.device_id;
    d.device_name = s.display_name;
    d.model = hello.model;
    d.os = hello.os;
    d.features = hello.features;
    // The merge may move or remove entries, after which d could dangle; the id needed for the
    // outbox is copied first.
    const std::string entry_id = d.id;
    merge_duplicate_devices(*g, pos);
    g->save_devices();
    g->connections[s.conn_id] = RemoteConnection{s.token, s.display_name, s.role, s.queue};
    s.registered = true;
    announce_remote_devices(*g);
    std::string pc_name;
    if (g->env.hostname)
      if (auto h = g->env.hostname()) pc_name = *h;
    out.push_back(remote_envelope_text(json{
        {"type", "welcome"}, {"payload", {{"v", 1}, {"connId", s.conn_id}, {"pcName", pc_name}}}}));
    if (s.role == "inbox") {
      // Expired batches go first so they are not offered again. The connection is already listed,
      // so the withdrawal lands in its queue, apart from the frames returned here.
      expire_outbox_batches(*g);
      for (const auto& b : pending_batches_for_device(g->outbox, entry_id)) {
        emit_outbox_event(*g, b, "sending");
        out.push_back(remote_envelope_text(build_outbox_offer(b, pc_name)));
      }
    } else {
      for (const char* t : kReplayOrder)
        if (auto it = g->last_messages.find(t); it != g->last_messages.end())
          out.push_back(remote_envelope_text(it->second));
    }
  }
  ZV_INFO(kLogTarget, "[Remote] Appareil connecté : {} ({}) depuis {} ({} {}, appli {})",
          s.display_name, s.role, s.peer, hello.model, hello.os, hello.app_version);
  return out;
}

void handle_tablet_text(RemoteViewerState& state, const TabletSession& s, std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    ZV_DEBUG(kLogTarget, "[Remote] Message illisible de {}", s.display_name);
    return;
  }
  const json& m = *parsed;
  if (!m.is_object()) return;
  auto type = m.find("type");
  if (type == m.end() || !type->is_string()) return;
  const std::string t = type->get<std::string>();
  if (t == "log") {
    auto msg = m.find("msg");
    // The text is cut to 300 characters before control characters are escaped, so a line break
    // sent by the tablet cannot start a new log line.
    const std::string line =
        msg != m.end() && msg->is_string() ? first_scalars(msg->get<std::string>(), 300) : "";
    ZV_WARN(kLogTarget, "[Remote] {} signale : {}", s.display_name, log::escape_controls(line));
  } else if (t == "outbox:saved" || t == "outbox:failed") {
    // The temporary guard lives until the end of the statement, which keeps the write lock for the
    // whole acknowledgement.
    handle_outbox_ack(*state.write(), s.token, m);
  } else {
    // The handle is copied under a short read lock and the event goes out after its release, so a
    // listener may lock the state itself.
    host::App app;
    { app = state.read()->app_handle; }
    if (app)
      (void)app.emit("remote:command",
                     json{{"connId", s.conn_id}, {"deviceName", s.display_name}, {"msg", m}});
  }
}

void end_tablet_session(RemoteViewerState& state, const TabletSession& s) {
  // Closing comes before the registered test so that pushes fail even for a session that never
  // registered.
  if (s.queue) s.queue->close();
  if (!s.registered) return;
  {
    auto g = state.write();
    g->connections.erase(s.conn_id);
    // The entry may have been forgotten during the session; the connection is removed and
    // announced all the same.
    if (auto* d = find_device_by_token(g->devices, s.token)) {
      d->last_seen = registry_time_text(g->now());
      g->save_devices();
    }
    announce_remote_devices(*g);
    g->emit("remote:disconnected", json{{"connId", s.conn_id}});
    ZV_INFO(kLogTarget, "[Remote] Appareil déconnecté : {} ({})", s.display_name, s.role);
  }
}

}  // namespace zv::remote_viewer
