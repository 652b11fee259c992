#include "reconnect.h"

#include <fmt/format.h>

#include "link.h"
#include "mdns_browse.h"
#include "nikon_log.h"
#include "pairing.h"
#include "timings.h"
#include "zelvio/core/ascii.h"

namespace zv::nikon {

namespace {

// The camera named by the profile, found by mDNS within the search time; its address.
std::optional<tcp::endpoint> search(const NikonProfile& p) {
  auto browse = start_ptp_browse();
  if (!browse) {
    ZV_WARN(kNikonTarget, "[nikon cmd] recherche mDNS impossible : {}", browse.error());
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + timings().reconnect_search;
  std::optional<tcp::endpoint> found;
  while (!found) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ResolvedPtpService svc;
    auto w = (*browse)->next(left, svc);
    if (w != BrowseWait::Resolved) break;
    if (!camera_matches_profile(p, svc) || svc.addrs.empty()) continue;
    found = svc.addrs.front();
    for (const auto& a : svc.addrs)
      if (a.address().is_v4()) {
        found = a;
        break;
      }
  }
  (void)stop_ptp_browse(**browse);
  return found;
}

}  // namespace

bool camera_matches_profile(const NikonProfile& p, const ResolvedPtpService& s) {
  if (!p.bonjour_fullname.empty()) return eq_ignore_ascii_case(s.fullname, p.bonjour_fullname);
  return s.name == p.camera_name;
}

Result<ordered_json> nikon_reconnect(const host::App& app, NikonStateImpl& s,
                                     const std::string& profile_id, const std::string& session_id,
                                     const std::string& patient_id) {
  ZV_TRY(fs::path profiles_path, nikon_profiles_path());
  ZV_TRY(auto profiles, load_nikon_profiles(profiles_path));
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const NikonProfile& p) { return p.id == profile_id; });
  if (it == profiles.end()) return fail("unknown profile id: " + profile_id);
  NikonProfile profile = *it;
  auto stored = parse_socket_addr(profile.last_addr);
  if (!stored)
    return fail(fmt::format("invalid stored addr '{}': {}", profile.last_addr, stored.error()));
  ZV_TRY(fs::path id_path, client_id_path());
  auto id = load_client_identity(id_path);
  if (!id) return fail("client id: " + id.error());
  ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → camera='{}' addr={} hostname='{}'",
          profile.camera_name, profile.last_addr, id->hostname);
  std::optional<EventLoopHandle> loop;
  {
    auto f = s.fields.lock();
    f->pending.reset();
    f->pairing_target.reset();
    f->link.reset();
    f->session_id = session_id;
    f->patient_id = patient_id;
    f->camera_name.reset();
    loop = std::move(f->event_loop);
    f->event_loop.reset();
  }
  if (loop) (void)stop_nikon_event_loop(s, std::move(*loop));

  tcp::endpoint reached = stored.value();
  auto conn = run_on_io(s, connect_and_open_session(id->hostname, reached, id->guid));
  if (!conn) {
    if (!conn.error().unreachable) return fail(conn.error().message);
    ZV_WARN(kNikonTarget,
            "[nikon cmd] reconnect → {} injoignable ({}) : recherche de '{}' sur le réseau (mDNS, "
            "{} s)",
            profile.last_addr, conn.error().message, profile.camera_name,
            std::chrono::duration_cast<std::chrono::seconds>(timings().reconnect_search).count());
    auto found = search(profile);
    if (!found) {
      ZV_WARN(kNikonTarget, "[nikon cmd] reconnect → '{}' introuvable sur le réseau",
              profile.camera_name);
      return fail(
          fmt::format("La caméra ne répond pas à son adresse habituelle ({}) et n'a pas été "
                      "trouvée ailleurs sur le réseau. "
                      "Vérifie qu'elle est allumée, en mode 'Connexion à un ordinateur', et sur le "
                      "même WiFi que ce PC.",
                      profile.last_addr));
    }
    if (*found == reached) {
      ZV_WARN(kNikonTarget,
              "[nikon cmd] reconnect → '{}' annoncé à la même adresse {}, qui ne répond pas",
              profile.camera_name, profile.last_addr);
      return fail(conn.error().message);
    }
    ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → '{}' retrouvé à {} (adresse enregistrée : {})",
            profile.camera_name, endpoint_text(*found), profile.last_addr);
    reached = *found;
    conn = run_on_io(s, connect_and_open_session(id->hostname, reached, id->guid));
    if (!conn) return fail(conn.error().message);
  }
  auto& c = *conn.value();
  // The stored address may have passed to another camera too: the GUID is checked everywhere.
  if (!profile.camera_guid_hex.empty() &&
      !eq_ignore_ascii_case(guid_hex(c.camera_guid), profile.camera_guid_hex)) {
    ZV_WARN(kNikonTarget,
            "[nikon cmd] reconnect → à {} répond un autre boîtier (GUID {} au lieu de {})",
            endpoint_text(reached), guid_hex(c.camera_guid), profile.camera_guid_hex);
    return fail(fmt::format(
        "Un autre boîtier répond sous le nom '{}'. Supprime le profil et refais l'appairage.",
        profile.camera_name));
  }
  if (reached != stored.value()) {
    auto saved = save_nikon_profile(profiles_path, c.camera_name, c.camera_guid,
                                    endpoint_text(reached), profile.bonjour_fullname);
    if (saved)
      ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → profil mis à jour : {} → {}",
              profile.last_addr, endpoint_text(reached));
    else
      ZV_WARN(kNikonTarget,
              "[nikon cmd] reconnect → mise à jour de l'adresse du profil échouée : {}",
              saved.error());
  }
  ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → spawning event loop for '{}'", c.camera_name);
  if (auto t = touch_nikon_profile(profiles_path, profile.id); !t)
    ZV_WARN(kNikonTarget, "[nikon cmd] reconnect → touch profile failed: {}", t.error());
  ZV_TRY(fs::path upload, prepare_nikon_upload(app));
  start_nikon_event_loop(app, s, std::move(conn.value()), upload, std::nullopt);
  return nikon_status_of(s).to_json();
}

}  // namespace zv::nikon
