/*
 * Opens the link to a camera and runs the bounded exchanges on its command channel. connect_ptpip
 * brings up the command channel, then the event channel; connect_and_open_session builds on it
 * with the identity check, GetDeviceInfo, OpenSession and DeviceReady, and turns failures into
 * messages for the user. Waits for a connection or an answer are bounded by a Watchdog that
 * cancels the socket. Transaction numbers are passed along by the callers and go up by one per
 * request.
 */
#include "link.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "nikon_log.h"
#include "timings.h"

namespace zv::nikon {

namespace {

// ZELVIO_TEST_NIKON_TIME_DIVISOR (end-to-end tests) shortens the pauses around a reconnection
// after a pairing and the longest scan window; inert when unset.
Timings initial_timings() {
  Timings t;
  const char* d = std::getenv("ZELVIO_TEST_NIKON_TIME_DIVISOR");
  // Text that is not a number gives 0, and only a divisor of 2 or more has any effect. The connect
  // and answer limits are not divided.
  long n = d ? std::atol(d) : 0;
  if (n > 1) {
    for (auto& p : t.post_pairing_pauses) p /= n;
    for (auto& w : t.reconnect_waits) w /= n;
    t.scan_longest /= n;
  }
  return t;
}

std::mutex g_timings_mutex;
Timings g_timings = initial_timings();

// Makes an awaited operation store its error in ec instead of throwing. The token keeps a
// reference, so ec must outlive the co_await.
auto with_ec(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

long long seconds(ms d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

TransportError no_answer() {
  return TransportError::io(fmt::format("no answer within {}s", seconds(timings().answer)));
}

// A TCP connect bounded by the connect limit.
Aw<TResult<Unit>> connect_bounded(tcp::socket& s, const tcp::endpoint& addr) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog wd(ex, timings().connect, &s);
  boost::system::error_code ec;
  co_await s.async_connect(addr, with_ec(ec));
  // Tested before ec: the cancelled connect also ends with an error, and the timeout would
  // otherwise pass for an ordinary I/O failure. The callers word the two differently.
  if (wd.fired()) {
    auto e = TransportError::connect_timeout(endpoint_text(addr));
    // Carries the limit in whole seconds, which the log and the user's message print.
    e.value = static_cast<std::uint64_t>(seconds(timings().connect));
    co_return e;
  }
  if (ec) co_return TransportError::io(ec.message());
  co_return Unit{};
}

Aw<TResult<Bytes>> read_bounded(tcp::socket& s) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog wd(ex, timings().answer, &s);
  auto r = co_await read_ptpip_packet(s);
  // The time limit matters only if the read failed: a packet completed just as the time ran out is
  // still returned.
  if (!r && wd.fired()) co_return no_answer();
  co_return r;
}

// Checks an InitFail packet before its reason is used: the length field must equal the size
// received, and 12 bytes are needed since the reason is the 32-bit value at offset 8.
std::optional<TransportError> init_fail_checks(ByteView p) {
  if (get_u32(p, 0) != p.size())
    return TransportError::of({DecodeError::Kind::LengthMismatch, get_u32(p, 0), p.size()});
  if (p.size() < 12) return TransportError::of({DecodeError::Kind::TooShort, 12, p.size()});
  return std::nullopt;
}

}  // namespace

const Timings& timings() {
  std::lock_guard l(g_timings_mutex);
  return g_timings;
}
void set_timings(const Timings& t) {
  std::lock_guard l(g_timings_mutex);
  g_timings = t;
}

// The limit runs from before the request is sent until the whole response is in. A failure after
// the watchdog has fired is reported as a missing answer, not as the cancelled read that it
// caused.
Aw<TResult<OperationResponse>> bounded_transaction(PtpIpConnection& c, OperationRequest r) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog wd(ex, timings().answer, &c.cmd);
  auto out = co_await run_transaction(c.cmd, std::move(r));
  if (!out && wd.fired()) co_return no_answer();
  co_return out;
}

// One limit covers the request, all the data packets and the response together, so it does not
// start again with each packet.
Aw<TResult<DataReply>> bounded_data_transaction(PtpIpConnection& c, OperationRequest r) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog wd(ex, timings().answer, &c.cmd);
  auto out = co_await run_transaction_with_data(c.cmd, std::move(r));
  if (!out && wd.fired()) co_return no_answer();
  co_return out;
}

// Performs the PTP/IP handshake. The order is fixed: the camera's answer on the command channel
// supplies the connection number with which the event channel must introduce itself.
Aw<TResult<ConnectionPtr>> connect_ptpip(std::string host_name, tcp::endpoint addr, Guid guid) {
  auto ex = co_await asio::this_coro::executor;
  const std::string at = endpoint_text(addr);
  ZV_INFO(kNikonTarget, "[nikon transport] connecting to {} as host='{}' guid={}", at, host_name,
          guid_short(guid));
  // Owns both sockets from here on: any early return below destroys it, which closes whichever
  // channels were open.
  auto c = std::make_unique<PtpIpConnection>(ex);
  c->addr = addr;
  auto up = co_await connect_bounded(c->cmd, addr);
  if (!up) {
    if (up.error().kind == TransportError::Kind::ConnectTimeout)
      ZV_WARN(kNikonTarget, "[nikon transport] TCP connect to {} timed out after {}s", at,
              up.error().value);
    else
      ZV_WARN(kNikonTarget, "[nikon transport] TCP connect to {} failed: {}", at,
              up.error().detail);
    co_return up.error();
  }
  ZV_DEBUG(kNikonTarget, "[nikon transport] cmd channel TCP up, sending InitCommandRequest");
  // Kept in a named variable because write_all receives only a view, which must stay valid while
  // the write is suspended.
  Bytes hello = encode_init_command_request(host_name, guid);
  auto sent = co_await write_all(c->cmd, hello);
  if (!sent) co_return sent.error();
  auto p = co_await read_bounded(c->cmd);
  if (!p) co_return p.error();
  // The packet type stands at offset 4, after the length. A refusal is sorted out first, so that
  // the caller gets the camera's reason code instead of a parse error for an unexpected type.
  if (get_u32(p.value(), 4) == kInitFail) {
    if (auto e = init_fail_checks(p.value())) co_return *e;
    std::uint32_t reason = get_u32(p.value(), 8);
    ZV_WARN(kNikonTarget, "[nikon transport] camera at {} returned InitFail reason=0x{:08X}", at,
            reason);
    co_return TransportError::init_fail(reason);
  }
  auto ack = parse_init_command_ack(p.value());
  if (!ack) co_return TransportError::of(ack.error());
  ZV_INFO(kNikonTarget, "[nikon transport] InitCommandAck OK: camera='{}' guid={} conn=0x{:X}",
          ack.value().camera_name, guid_short(ack.value().camera_guid),
          ack.value().connection_number);
  // Taken from the camera's own answer; the GUID is later compared with the one a profile expects.
  c->camera_name = ack.value().camera_name;
  c->camera_guid = ack.value().camera_guid;
  c->connection_number = ack.value().connection_number;

  auto up2 = co_await connect_bounded(c->evt, addr);
  if (!up2) co_return up2.error();
  ZV_DEBUG(kNikonTarget, "[nikon transport] event channel TCP up, sending InitEventRequest");
  Bytes event_hello = encode_init_event_request(c->connection_number);
  auto sent2 = co_await write_all(c->evt, event_hello);
  if (!sent2) co_return sent2.error();
  auto e = co_await read_bounded(c->evt);
  if (!e) co_return e.error();
  ByteView v = e.value();
  if (get_u32(v, 4) == kInitFail) {
    if (auto err = init_fail_checks(v)) co_return *err;
    std::uint32_t reason = get_u32(v, 8);
    ZV_WARN(kNikonTarget, "[nikon transport] event channel InitFail reason=0x{:08X}", reason);
    co_return TransportError::init_fail(reason);
  }
  // No field of this ack is used, so checking its length and type is enough.
  if (get_u32(v, 0) != v.size())
    co_return TransportError::of({DecodeError::Kind::LengthMismatch, get_u32(v, 0), v.size()});
  if (get_u32(v, 4) != kInitEventAck)
    co_return TransportError::of(
        {DecodeError::Kind::WrongPacketType, get_u32(v, 4), kInitEventAck});
  ZV_INFO(kNikonTarget, "[nikon transport] handshake complete with '{}'", c->camera_name);
  co_return std::move(c);
}

// Asks up to four times, with a pause between attempts, while the camera answers with an error
// code or with no data. A transport error ends it at once. Each attempt uses up a number: with
// first = 1 and success on the second try, that request bore 2 and the caller goes on with 3.
Aw<TResult<DeviceInfoReply>> get_device_info_with_retry(PtpIpConnection& c, std::uint32_t first) {
  auto ex = co_await asio::this_coro::executor;
  std::uint16_t last = 0;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    std::uint32_t txn = first + n - 1;
    auto r = co_await bounded_data_transaction(c, request(op::GetDeviceInfo, txn, 3));
    if (!r) co_return r.error();
    if (r.value().response.code == kRcOk && !r.value().data.empty()) {
      ZV_INFO(kNikonTarget, "[nikon transport] GetDeviceInfo OK on attempt {}/{} ({} bytes)", n, 4,
              r.value().data.size());
      co_return DeviceInfoReply{std::move(r.value().data), txn + 1};
    }
    last = r.value().response.code;
    ZV_WARN(kNikonTarget,
            "[nikon transport] GetDeviceInfo attempt {}/{}: rc=0x{:04X} data={}B — retrying", n, 4,
            last, r.value().data.size());
    asio::steady_timer t(ex, timings().device_info_pause);
    boost::system::error_code ec;
    co_await t.async_wait(with_ec(ec));
  }
  ZV_WARN(kNikonTarget,
          "[nikon transport] GetDeviceInfo never returned valid data after {} attempts (last "
          "rc=0x{:04X})",
          4, last);
  // The last response code travels in the place of the expected length, so it appears in the error
  // although no length was compared.
  co_return TransportError::of({DecodeError::Kind::LengthMismatch, last, 0});
}

// Serves the log only: data that cannot be parsed gives a warning and the connection goes on.
void log_inventory(ByteView data, const char* prefix) {
  auto info = parse_device_info(data);
  if (!info)
    ZV_WARN(kNikonTarget,
            "{} DeviceInfo parse failed ({} bytes) — continuing without inventory log", prefix,
            data.size());
  else
    log_device_info(info.value());
}

// Connects, checks which camera answered and opens a session, returning either a link ready for
// use or a failure with the text to show.
Aw<Expected<ConnectionPtr, SetupFailure>> connect_and_open_session(std::string host_name,
                                                                   tcp::endpoint addr, Guid guid,
                                                                   std::optional<Guid> expected) {
  auto conn = co_await connect_ptpip(host_name, addr, guid);
  if (!conn) {
    const auto& e = conn.error();
    // The first flag of SetupFailure is true only for a connect timeout or an I/O error during the
    // handshake; a refusal, a malformed answer and each later step set it to false.
    switch (e.kind) {
      case TransportError::Kind::InitFail:
        co_return SetupFailure{
            fmt::format("Le boîtier ne reconnaît plus cette station (code 0x{:08X}). Supprime le "
                        "profil dans Zelvio et refais un appairage depuis la caméra (menu Réseau → "
                        "Créer un profil).",
                        e.value),
            false};
      case TransportError::Kind::ConnectTimeout:
        co_return SetupFailure{
            fmt::format("La caméra ne répond pas à {} (timeout {}s). Vérifie qu'elle est allumée, "
                        "en mode 'Connexion à un ordinateur', et sur le même WiFi que ce PC.",
                        e.detail, e.value),
            true};
      // Includes a camera that accepts the TCP connection and then stays silent, since
      // read_bounded reports that as an I/O error.
      case TransportError::Kind::Io:
        co_return SetupFailure{e.text(), true};
      default:
        co_return SetupFailure{e.text(), false};
    }
  }
  auto& c = *conn.value();
  // Done before any operation is sent, so no session is opened on another camera that now answers
  // at this address. Without an expected GUID, any camera is accepted.
  if (expected && c.camera_guid != *expected) {
    ZV_WARN(kNikonTarget,
            "[nikon cmd] reconnect → à {} répond un autre boîtier (GUID {} au lieu de {})",
            endpoint_text(addr), guid_hex(c.camera_guid), guid_hex(*expected));
    co_return SetupFailure{
        fmt::format("Un autre boîtier répond sous le nom '{}'. Supprime le profil et "
                    "refais l'appairage.",
                    c.camera_name),
        false, true};
  }
  auto info = co_await get_device_info_with_retry(c, 1);
  if (!info) co_return SetupFailure{"GetDeviceInfo: " + info.error().text(), false};
  log_inventory(info.value().data, "[nikon cmd] reconnect →");
  // Numbering goes on from the retries: if GetDeviceInfo succeeded at once with 1, OpenSession
  // bears 2 and DeviceReady 3.
  std::uint32_t txn = info.value().next_transaction_id;
  auto open = co_await bounded_transaction(c, request(op::OpenSession, txn, 1, 1));
  if (!open) co_return SetupFailure{"OpenSession: " + open.error().text(), false};
  if (open.value().code != kRcOk)
    co_return SetupFailure{
        fmt::format("Le boîtier a refusé OpenSession (rc 0x{:04X}). Refais un appairage.",
                    open.value().code),
        false};
  ++txn;
  ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → OpenSession OK, sending NIKON_DeviceReady");
  // Neither a refusal nor a transport error here undoes the open session: both are logged and the
  // link is returned.
  auto ready = co_await bounded_transaction(c, request(op::DeviceReady, txn, 1));
  if (!ready)
    ZV_WARN(kNikonTarget, "[nikon cmd] reconnect → DeviceReady transport error (non-fatal): {}",
            ready.error().text());
  else if (ready.value().code != kRcOk)
    ZV_WARN(kNikonTarget, "[nikon cmd] reconnect → DeviceReady rc=0x{:04X} (non-fatal)",
            ready.value().code);
  else
    ZV_INFO(kNikonTarget, "[nikon cmd] reconnect → DeviceReady OK");
  co_return std::move(conn.value());
}

Aw<TResult<OperationResponse>> send_confirm_pairing(PtpIpConnection& c, std::uint32_t& next_txn,
                                                    std::uint32_t value) {
  // The number is used up before the exchange, so a failed attempt does not give it back and a
  // repeated request gets a new one. next_txn is a reference and must outlive the coroutine.
  std::uint32_t txn = next_txn++;
  co_return co_await bounded_transaction(c, request(op::ConfirmPairing, txn, 1, value));
}

}  // namespace zv::nikon
