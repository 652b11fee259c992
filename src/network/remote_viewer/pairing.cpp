/*
 * Adds devices to the registry in two ways: a pending entry whose token is offered in a QR
 * payload, or an active entry made directly for a phone that already has a device id. Both paths
 * copy the environment under the read lock, query the network with no lock held, then take the
 * write lock to purge, change, save and announce the list. The token in the payload is the one
 * stored in the registry.
 */
#include "remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"

namespace zv::remote_viewer {

using remote_outbox::registry_time_text;

json pairing_payload(const PairingNetwork& net, const std::string& token) {
  return json{{"zelvio", "remote"}, {"v", 1},    {"h", net.host}, {"p", net.port}, {"mac", net.mac},
              {"pc", net.pc_name},  {"t", token}};
}

ordered_json RemotePairing::to_json() const {
  ordered_json j;
  j["qr"] = qr;
  j["deviceId"] = device_id;
  j["expiresAt"] = expires_at;
  return j;
}

Result<RemotePairing> remote_pairing_create(RemoteViewerState& state) {
  RemoteEnvironment env;
  SysTime now;
  {
    auto g = state.read();
    env = g->env;
    now = g->now();
  }
  if (!env.network_info) return fail("Informations réseau indisponibles");
  // A failed lookup returns here, before the write lock, so the registry and any earlier pending
  // code stay as they were.
  ZV_TRY(PairingNetwork net, env.network_info(device_port(env)));
  RemoteDevice d;
  d.id = uuid_v4();
  d.token = new_remote_token();
  d.status = "pending";
  d.created_at = registry_time_text(now);
  // Built before d is moved into the list, since it needs d.id and d.token. Both timestamps derive
  // from the same now.
  RemotePairing answer{dump_compact(pairing_payload(net, d.token)), d.id,
                       registry_time_text(now + std::chrono::seconds(kPairingWindowSeconds))};
  auto g = state.write();
  purge_expired_pairings(g->devices, now);
  // Leaves the new entry as the sole pending one, so an earlier QR code's token stops matching.
  drop_pending_pairings(g->devices);
  g->devices.push_back(std::move(d));
  g->save_devices();
  announce_remote_devices(*g);
  return answer;
}

// A blank device id gives nullopt. Otherwise the result is a text for the phone: its access, or
// the reason it gets none.
std::optional<std::string> pair_phone_as_viewer(RemoteViewerState& state,
                                                const PhoneViewerIdentity& p) {
  if (is_blank(p.device_id)) return std::nullopt;
  RemoteEnvironment env;
  {
    auto g = state.read();
    env = g->env;
  }
  auto net = env.network_info ? env.network_info(device_port(env))
                              : Result<PairingNetwork>(fail("Informations réseau indisponibles"));
  if (!net) {
    ZV_WARN(kLogTarget, "[Remote] Accès visionneuse non envoyé à {} : {}", p.device_name,
            net.error());
    // Said to both: the phone would wait for its access, the page would show nothing.
    const std::string message = "Accès visionneuse non envoyé : " + net.error();
    state.read()->emit(
        "remote:pairing-failed",
        json{{"deviceId", p.device_id}, {"deviceName", p.device_name}, {"message", message}});
    return remote_envelope_text(
        json{{"payload", {{"message", message}}}, {"type", "remote:pairing-failed"}});
  }
  auto g = state.write();
  const SysTime now = g->now();
  purge_expired_pairings(g->devices, now);
  std::size_t pos = g->devices.size();
  // Searches from the end, so the most recently added entry wins if several share the device id.
  for (std::size_t i = g->devices.size(); i-- > 0;)
    if (g->devices[i].device_id && *g->devices[i].device_id == p.device_id) {
      pos = i;
      break;
    }
  if (pos == g->devices.size()) {
    RemoteDevice d;
    d.id = uuid_v4();
    d.token = new_remote_token();
    d.status = "active";
    d.created_at = registry_time_text(now);
    d.device_id = p.device_id;
    auto keep = [](const std::string& v) { return is_blank(v) ? std::nullopt : std::optional(v); };
    d.device_name = keep(p.device_name);
    d.model = keep(p.model);
    d.os = keep(p.os);
    // The new entry lands at index pos, because pos still equals the size before the push.
    g->devices.push_back(std::move(d));
    ZV_INFO(kLogTarget, "[Remote] {}, appairé pour la visionneuse par la capture", p.device_name);
  }
  RemoteDevice& entry = g->devices[pos];
  entry.last_seen = registry_time_text(now);
  // Copied before the merge works on the list, so the frame does not depend on entry still being a
  // valid reference.
  const std::string token = entry.token;
  merge_duplicate_devices(*g, pos);
  g->save_devices();
  announce_remote_devices(*g);
  json frame{{"payload", pairing_payload(*net, token)}, {"type", "remote:pairing"}};
  return remote_envelope_text(frame);
}

}  // namespace zv::remote_viewer
