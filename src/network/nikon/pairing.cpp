/*
 * Pairs with a camera in two steps, with the user's PIN check in between. The first step opens the
 * link and the session, reads the PIN and parks the live connection in the shared state.
 * Confirming or aborting takes that connection out again and sends the user's answer to the
 * camera. After a confirmation the camera's profile is saved and the connection passes to the
 * event loop. The state's lock is held only to move fields in and out, never across network work.
 */
#include "pairing.h"

#include <fmt/format.h>

#include "link.h"
#include "nikon_log.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::nikon {

// The value field depends on the kind: a PTP response code for Rejected, a byte count for
// PinPayload. Code 0x2019 at stage GetPin gives "pairing rejected at GetPin: ptp rc 0x2019".
std::string PairingError::text() const {
  switch (kind) {
    case Kind::Transport:
      return "pairing transport: " + transport.text();
    case Kind::Rejected:
      return fmt::format("pairing rejected at {}: ptp rc 0x{:04X}", stage, value);
    case Kind::PinPayload:
      return fmt::format("pairing PIN payload had {} bytes", value);
  }
  return {};
}

// Only a connect timeout and a refused PTP/IP handshake get advice for the user; other failures
// keep their technical text.
std::string pairing_error_message(const PairingError& e) {
  if (e.kind != PairingError::Kind::Transport) return e.text();
  const auto& t = e.transport;
  if (t.kind == TransportError::Kind::ConnectTimeout)
    return fmt::format(
        "La caméra ne répond pas à {} (timeout {}s). Vérifie qu'elle est allumée, qu'elle est "
        "en mode 'Connexion à un ordinateur' et qu'elle est sur le même WiFi que ce PC.",
        t.detail, t.value);
  if (t.kind != TransportError::Kind::InitFail) return e.text();
  // Here the value is the reason code of the refusal. Codes other than 1 to 3 take the default, so
  // 5 is shown as 0x00000005.
  switch (t.value) {
    case 1:
      return fmt::format(
          "Le boîtier a refusé l'appairage (REJECTED, code 0x{:08X}).\nSur la caméra : Menu réseau "
          "→ "
          "\"Connexion à un ordinateur\" → \"Paramètres réseau\" → créer un profil et lancer "
          "l'assistant de "
          "configuration, puis relancer le scan pendant la fenêtre d'attente.",
          t.value);
    case 2:
      return fmt::format(
          "Le boîtier est occupé (BUSY, code 0x{:08X}).\nSoit la liste d'ordinateurs appairés est "
          "pleine "
          "(5 max sur les Z), soit une autre session WiFi est encore active. Sur la caméra : Menu "
          "réseau → "
          "vider la liste des stations / fermer l'autre session, puis réessayer.",
          t.value);
    case 3:
      return fmt::format(
          "Le boîtier a refusé l'appairage (UNSPECIFIED, code 0x{:08X}).\nVérifie que le mode WiFi "
          "est bien "
          "\"Connexion à un ordinateur\" (et pas FTP / SnapBridge) puis relance le scan.",
          t.value);
    default:
      return fmt::format(
          "Le boîtier a refusé l'appairage avec un code vendor 0x{:08X}.\nCela arrive notamment "
          "quand le "
          "boîtier n'a jamais été appairé par USB avec Wireless Transmitter Utility : la première "
          "liaison doit "
          "parfois être bootstrapée via WTU + câble USB.",
          t.value);
  }
}

// The PIN comes as raw digit values, not as text: bytes 4, 0, 7, 1 give "4071", while an ASCII '4'
// (52) is refused. Between 1 and 16 bytes are accepted but only the first 10 are read, so 12 bytes
// give 10 digits and the last two go unchecked.
Expected<std::string, PairingError> parse_pairing_pin(ByteView data) {
  PairingError bad{PairingError::Kind::PinPayload, {}, {}, data.size()};
  if (data.empty() || data.size() > 16) return bad;
  std::string pin;
  for (std::size_t i = 0; i < std::min<std::size_t>(data.size(), 10); ++i) {
    if (data[i] > 9) return bad;
    pin += static_cast<char>('0' + data[i]);
  }
  return pin;
}

Result<fs::path> prepare_nikon_upload(const host::App& app) {
  ZV_TRY(fs::path dir, nikon_upload_dir(app));
  // Only the camera's own folder: the FTP uploads beside it are never touched.
  auto prepared = ftp_server::prepare_upload_dir(dir);
  // A failed cleanup is only logged and the folder is still returned. The one failure passed on is
  // that of finding the folder's path.
  if (!prepared) ZV_WARN(kNikonTarget, "[nikon] upload/ cleanup non-fatal: {}", prepared.error());
  return dir;
}

namespace {

// What the first step hands over: the open connection, the PIN to show, and the first transaction
// number not yet used on that connection.
struct Started {
  ConnectionPtr conn;
  std::string pin;
  std::uint32_t next_txn = 0;
};

PairingError transport(TransportError t) {
  return {PairingError::Kind::Transport, std::move(t), {}, 0};
}
PairingError rejected(const char* stage, std::uint16_t rc) {
  return {PairingError::Kind::Rejected, {}, stage, rc};
}

// Runs the handshake, GetDeviceInfo, OpenSession and the PIN request in that order, and stops at
// the first failure. The connection is owned here until the end, so an early return gives it up.
Aw<Expected<Started, PairingError>> pair(tcp::endpoint addr, ClientIdentity id) {
  ZV_INFO(kNikonTarget, "[nikon pairing] starting pairing at {}", endpoint_text(addr));
  auto conn = co_await connect_ptpip(id.hostname, addr, id.guid);
  if (!conn) co_return transport(conn.error());
  auto& c = *conn.value();
  auto info = co_await get_device_info_with_retry(c, 1);
  if (!info) co_return transport(info.error());
  log_inventory(info.value().data, "[nikon pairing]");
  // Taken from the reply instead of assumed to be 2, because retries may have used up further
  // numbers.
  std::uint32_t txn = info.value().next_transaction_id;
  ZV_DEBUG(kNikonTarget, "[nikon pairing] sending OpenSession (txn={})", txn);
  auto open = co_await bounded_transaction(c, request(op::OpenSession, txn++, 1, 1));
  if (!open) co_return transport(open.error());
  if (open.value().code != kRcOk) {
    ZV_WARN(kNikonTarget, "[nikon pairing] OpenSession rejected rc=0x{:04X}", open.value().code);
    co_return rejected("OpenSession", open.value().code);
  }
  ZV_INFO(kNikonTarget, "[nikon pairing] OpenSession OK");
  ZV_DEBUG(kNikonTarget, "[nikon pairing] sending NIKON_PtpIpDataGetPairingPin 0x952B (txn={})",
           txn);
  auto pin = co_await bounded_data_transaction(c, request(op::GetPairingPin, txn++, 3));
  if (!pin) co_return transport(pin.error());
  if (pin.value().response.code != kRcOk) {
    ZV_WARN(kNikonTarget, "[nikon pairing] GetPin rejected rc=0x{:04X}", pin.value().response.code);
    co_return rejected("GetPin", pin.value().response.code);
  }
  auto digits = parse_pairing_pin(pin.value().data);
  if (!digits) co_return digits.error();
  ZV_INFO(kNikonTarget, "[nikon pairing] PIN received ({} digits) — waiting for user verification",
          digits.value().size());
  // Passes on txn after its last increment, so the confirmation continues the numbering.
  co_return Started{std::move(conn.value()), digits.value(), txn};
}

}  // namespace

Result<ordered_json> nikon_start_pairing(const host::App& app, NikonStateImpl& s,
                                         const std::string& addr_text,
                                         const std::string& session_id,
                                         const std::string& patient_id,
                                         const std::optional<std::string>& bonjour) {
  // The address and the identity are checked before the state is touched: bad input leaves a
  // running loop and a waiting pairing as they were.
  auto addr = parse_socket_addr(addr_text);
  if (!addr) return fail("invalid addr: " + addr.error());
  ZV_TRY(fs::path id_path, client_id_path());
  auto id = load_client_identity(id_path);
  if (!id) return fail("client id: " + id.error());
  ZV_INFO(kNikonTarget, "[nikon cmd] start_pairing → addr={} origin={} hostname='{}'",
          endpoint_text(addr.value()), origin_log_form(id->origin), id->hostname);
  std::optional<EventLoopHandle> loop;
  {
    auto f = s.fields.lock();
    // From here on the old pairing, link and loop are gone, even if the new pairing then fails.
    f->pending.reset();
    f->pairing_target.reset();
    f->link.reset();
    f->camera_name.reset();
    loop = std::move(f->event_loop);
    f->event_loop.reset();
  }
  // Must run without the lock. The ending loop takes the same lock to remove its registration, and
  // would otherwise be held up until the stop grace ran out.
  if (loop) (void)stop_nikon_event_loop(s, std::move(*loop));
  auto started = run_on_io(s, pair(addr.value(), *id));
  if (!started) return fail(pairing_error_message(started.error()));
  auto& st = started.value();
  ordered_json answer;
  answer["pin"] = st.pin;
  // Read before the connection is moved into the state below.
  answer["cameraName"] = st.conn->camera_name;
  {
    auto f = s.fields.lock();
    f->pending = PendingPairing{std::move(st.conn), st.pin, st.next_txn};
    f->pairing_target = PairingTarget{addr_text, bonjour.value_or("")};
    f->session_id = session_id;
    f->patient_id = patient_id;
  }
  (void)app;
  return answer;
}

Status nikon_confirm_pairing(const host::App& app, NikonStateImpl& s) {
  // Both are taken out under one lock, so a second confirmation or an abort finds nothing pending.
  // This also means that a failed confirmation can't be repeated: the pairing has to be started
  // again.
  std::optional<PendingPairing> pending;
  PairingTarget target;
  {
    auto f = s.fields.lock();
    pending = std::move(f->pending);
    f->pending.reset();
    if (f->pairing_target) target = *f->pairing_target;
    f->pairing_target.reset();
  }
  if (!pending) return fail("no pending pairing");
  ZV_INFO(kNikonTarget, "[nikon pairing] user confirmed PIN, sending NIKON_ConfirmPairing(0x2001)");
  auto& c = *pending->connection;
  std::uint32_t txn = pending->next_transaction_id;
  // txn goes in by reference, so DeviceReady below continues from the value left there.
  auto confirmed = run_on_io(s, send_confirm_pairing(c, txn, kAckOk));
  if (!confirmed)
    return fail(PairingError{PairingError::Kind::Transport, confirmed.error(), {}, 0}.text());
  if (confirmed.value().code != kRcOk) {
    ZV_WARN(kNikonTarget, "[nikon pairing] ConfirmPairing rejected rc=0x{:04X}",
            confirmed.value().code);
    return fail(
        PairingError{PairingError::Kind::Rejected, {}, "Confirm", confirmed.value().code}.text());
  }
  ZV_INFO(kNikonTarget, "[nikon pairing] camera accepted CONFIRM, session is now trusted");
  // The camera has already accepted the pairing, so a failure of this request is logged and the
  // steps go on.
  auto ready = run_on_io(s, bounded_transaction(c, request(op::DeviceReady, txn++, 1)));
  if (!ready)
    ZV_WARN(kNikonTarget, "[nikon pairing] NIKON_DeviceReady transport error (non-fatal): {}",
            ready.error().text());
  else if (ready.value().code != kRcOk)
    ZV_WARN(kNikonTarget, "[nikon pairing] NIKON_DeviceReady rc=0x{:04X} (non-fatal, continuing)",
            ready.value().code);
  else
    ZV_INFO(kNikonTarget, "[nikon pairing] NIKON_DeviceReady OK — session fully active");

  std::optional<PostPairingContext> ctx;
  auto addr = parse_socket_addr(target.addr);
  auto id_path = client_id_path();
  // A missing path is turned into a failed identity, so that one test covers both cases.
  Result<ClientIdentity> id =
      id_path ? load_client_identity(*id_path) : Result<ClientIdentity>(fail(id_path.error()));
  // Without both the address and the identity the loop still starts, but ends at the first drop
  // instead of reconnecting. The time taken here is the start of the loop's reconnection window.
  if (addr && id) {
    ctx = PostPairingContext{addr.value(), *id, std::chrono::steady_clock::now()};
  } else {
    std::string a = addr ? "ok" : "erreur " + addr.error();
    std::string i = id ? "ok" : "erreur " + (id_path ? "client id: " + id.error() : id.error());
    ZV_WARN(
        kNikonTarget,
        "[nikon cmd] confirm → pas de reconnexion post-appairage possible (addr: {}, identité: {})",
        a, i);
  }
  // Saving the profile is optional for this pairing: a failure is logged and the loop starts all
  // the same.
  auto profiles = nikon_profiles_path();
  if (!profiles) {
    ZV_WARN(kNikonTarget, "[nikon cmd] confirm → profiles_path failed: {}", profiles.error());
  } else {
    auto saved = save_nikon_profile(*profiles, c.camera_name, c.camera_guid, target.addr,
                                    target.bonjour_fullname);
    if (!saved)
      ZV_WARN(kNikonTarget, "[nikon cmd] confirm → profile persist failed: {}", saved.error());
    else
      ZV_INFO(kNikonTarget, "[nikon cmd] confirm → profile {} ('{}') persisted", saved->id,
              saved->camera_name);
  }
  auto upload = prepare_nikon_upload(app);
  // Returning here drops the pending connection, so no loop runs although the camera has accepted
  // the pairing.
  if (!upload) return fail(upload.error());
  // Must come last: the connection now belongs to the loop, which may destroy it at any time, so c
  // can't be used after this.
  start_nikon_event_loop(app, s, std::move(pending->connection), *upload, std::move(ctx));
  return {};
}

// Taking the pending pairing out under the lock makes a repeated call, or one after a
// confirmation, do nothing.
void nikon_abort_pairing(NikonStateImpl& s) {
  std::optional<PendingPairing> pending;
  {
    auto f = s.fields.lock();
    f->pairing_target.reset();
    pending = std::move(f->pending);
    f->pending.reset();
  }
  if (!pending) return;
  ZV_INFO(kNikonTarget, "[nikon pairing] user rejected PIN, sending NIKON_ConfirmPairing(0x2002)");
  std::uint32_t txn = pending->next_transaction_id;
  auto r = run_on_io(s, send_confirm_pairing(*pending->connection, txn, kAckError));
  std::optional<std::string> failed;
  if (!r)
    failed = PairingError{PairingError::Kind::Transport, r.error(), {}, 0}.text();
  else if (r.value().code != kRcOk) {
    ZV_WARN(kNikonTarget, "[nikon pairing] AbortPairing rejected rc=0x{:04X}", r.value().code);
    failed = PairingError{PairingError::Kind::Rejected, {}, "Abort", r.value().code}.text();
  }
  // The connection is given up whatever the camera answered; a failure is only logged, as the
  // caller gets no result.
  pending.reset();
  if (failed) ZV_WARN(kNikonTarget, "[nikon] abort_pairing: {}", *failed);
}

}  // namespace zv::nikon
