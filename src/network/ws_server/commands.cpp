#include "server_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/network/capture_token/capture_token.h"

#ifndef ZELVIO_SIGNALING_HOST
#define ZELVIO_SIGNALING_HOST "signal.zelvio.fr"
#endif

namespace zv::ws_server {

namespace {

Result<json> notify_mobile_photo_status(cmd::Ctx& c) {
  auto state = c.state<MobileServerState>("state");
  auto filename = c.req<std::string>("filename");
  auto success = c.req<bool>("success");
  auto error = c.opt<std::string>("error");
  auto f = state->inner.read();
  // Whether or not a phone hears of it, the photo no longer holds back a token hand-over.
  capture_token::capture_token_remove_pending_phone_photo(state->app_handle, filename);
  if (!f->push_sender) return fail("Aucun mobile connecté");
  ZV_INFO(kMobileLog, "[MobileServer] Ack photo:ingested → mobile: {} success={} error={}",
          filename, success ? "true" : "false",
          error ? "\"" + *error + "\"" : std::string("aucune"));
  auto outcome =
      push_to_phone(*f, PushFrame{false, ws_photo_ingested_message(filename, success, error)});
  if (outcome == PushOutcome::SessionGone)
    return fail("Envoi ack au mobile impossible: channel closed");
  return json(nullptr);
}

Result<json> mobile_set_pairing_allowed(cmd::Ctx& c) {
  auto state = c.state<MobileServerState>("state");
  auto allowed = c.req<bool>("allowed");
  auto f = state->inner.write();
  if (f->pairing_allowed != allowed)
    ZV_INFO(kMobileLog, "[MobileServer] Appairage mobile: {}",
            allowed ? "autorisé (onglet capture + mobile)" : "verrouillé");
  f->pairing_allowed = allowed;
  return json(nullptr);
}

Result<json> webrtc_start_signaling(cmd::Ctx& c) {
  (void)c.state<SignalingServerState>("_state");
  return fail(std::string("Le signaling local est désactivé. Utilisez le serveur central (") +
              ZELVIO_SIGNALING_HOST + ").");
}

Result<json> webrtc_stop_signaling(cmd::Ctx& c) {
  (void)c.state<SignalingServerState>("_state");
  return json(nullptr);
}

Result<json> webrtc_get_signaling_status(cmd::Ctx& c) {
  (void)c.state<SignalingServerState>("_state");
  return json{{"isRunning", false}};
}

}  // namespace

void register_ws_server_commands(cmd::Registry& r) {
  r.add("notify_mobile_photo_status", cmd::Mode::Async, &notify_mobile_photo_status);
  r.add("mobile_set_pairing_allowed", cmd::Mode::Async, &mobile_set_pairing_allowed);
  r.add("webrtc_start_signaling", cmd::Mode::Async, &webrtc_start_signaling);
  r.add("webrtc_stop_signaling", cmd::Mode::Async, &webrtc_stop_signaling);
  r.add("webrtc_get_signaling_status", cmd::Mode::Async, &webrtc_get_signaling_status);
  r.add("webrtc_capture_frame", cmd::Mode::Async, &webrtc_capture_frame);
}

}  // namespace zv::ws_server
