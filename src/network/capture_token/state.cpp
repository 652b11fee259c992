// The state at start-up, capture_token.json, and the status the page receives.
#include <cstdlib>
#include <future>

#include <boost/asio/post.hpp>

#include "token.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/identity/identity.h"
#include "zelvio/settings/config_path.h"

namespace zv::capture_token {

namespace {
// Builds the shared state at start-up, keeps its lasting part in a JSON file and shuts it down
// again. Loading combines the saved settings with the machine's identity; the state is then
// registered and the listener started as a task. The status functions read data that the caller
// has locked, and serve both the status command and the event sent on each change. Stopping closes
// the socket on the loop, ends the loop and its thread, and lastly frees what they used.
constexpr const char* kConfigFile = "capture_token.json";
}

const char* role_name(CaptureTokenRole r) {
  switch (r) {
    case CaptureTokenRole::idle:
      return "idle";
    case CaptureTokenRole::holder:
      return "holder";
    case CaptureTokenRole::draining:
      return "draining";
    case CaptureTokenRole::blocked:
      return "blocked";
  }
  return "idle";
}

CaptureTokenNetwork CaptureTokenNetwork::from_environment() {
  CaptureTokenNetwork n;
  if (const char* v = std::getenv("ZELVIO_CAPTURE_TOKEN_BIND"); v && *v) n.bind_address = v;
  // Text that is not a number reads as 0 and, like any value outside 1 to 65535, leaves the
  // default port.
  if (const char* v = std::getenv("ZELVIO_CAPTURE_TOKEN_PORT"); v && *v) {
    const long p = std::strtol(v, nullptr, 10);
    if (p > 0 && p < 65536) n.port = static_cast<unsigned short>(p);
  }
  if (const char* v = std::getenv("ZELVIO_CAPTURE_TOKEN_DESTINATIONS")) n.destinations = v;
  return n;
}

CaptureTokenTimings CaptureTokenTimings::from_environment() {
  CaptureTokenTimings t;
  if (const char* v = std::getenv("ZELVIO_CAPTURE_TOKEN_CLAIM_WAIT_MS"); v && *v) {
    const long ms = std::strtol(v, nullptr, 10);
    if (ms > 0 && ms <= 60000) {
      t.claim_wait = std::chrono::milliseconds(ms);
      // Longer than the wait, so that a claim heard right at its start still counts at its end:
      // 5000 gives a wait of 5000 ms and a window of 5200 ms.
      t.claim_window = t.claim_wait + std::chrono::milliseconds(200);
    }
  }
  return t;
}

Result<CaptureTokenConfig> parse_capture_token_config(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  if (!j.is_object()) return fail(invalid_type(j, "struct CaptureTokenConfig"));
  CaptureTokenConfig c;
  FieldReader r(j, "struct CaptureTokenConfig");
  r.opt("deviceName", c.device_name)
      .opt("nameConfirmed", c.name_confirmed, false)
      .opt("conflictsSinceReport", c.conflicts_since_report, false);
  return r.finish(std::move(c));
}

std::string format_capture_token_config(const CaptureTokenConfig& c) {
  ordered_json j;
  j["deviceName"] = c.device_name.value_or("");
  j["nameConfirmed"] = c.name_confirmed;
  j["conflictsSinceReport"] = c.conflicts_since_report;
  return dump_pretty(j);
}

// The caller holds the data lock. Without a settings folder nothing is written, and a failed write
// is only logged: the values in memory stay in force.
void save_capture_token_config(const CaptureTokenData& d) {
  auto dir = settings::config_dir();
  if (!dir) return;
  auto text =
      format_capture_token_config({d.device_name, d.name_confirmed, d.conflicts_since_report});
  // Renamed into place, so that a crash leaves the former file and not an unreadable one.
  if (auto s = write_file_atomically(*dir / kConfigFile, text); !s)
    ZV_WARN(kTokenLog, "[CaptureToken] Écriture config impossible: {}", s.error());
}

std::shared_ptr<CaptureTokenState> load_capture_token_state(host::App app,
                                                            CaptureTokenNetwork network,
                                                            CaptureTokenTimings timings) {
  CaptureTokenConfig config;
  // A missing folder, an unreadable file or a failed parse leaves the default settings, so
  // start-up goes on.
  if (auto dir = settings::config_dir()) {
    if (auto text = read_regular_file(*dir / kConfigFile, 1 << 20))
      if (auto parsed = parse_capture_token_config(*text)) config = std::move(parsed).value();
  }
  auto state = std::make_shared<CaptureTokenState>(std::move(app), std::move(network), timings);
  auto d = state->data.write();
  auto host_name = identity::get_hostname_body();
  // The id breaks ties and marks a station's own messages, so it has to differ between stations.
  // The random fallback is not saved and changes at each start.
  if (auto id = identity::get_hardware_id_body())
    d->device_id = *id;
  else if (host_name)
    d->device_id = *host_name;
  else
    d->device_id = uuid_v4();
  // The saved name comes first, then the host name, then a fixed text.
  d->device_name = config.device_name ? *config.device_name
                   : host_name        ? *host_name
                                      : std::string("Poste Zelvio");
  // A name found in the file counts as confirmed even when the flag is false.
  d->name_confirmed = config.name_confirmed || config.device_name.has_value();
  d->conflicts_since_report = config.conflicts_since_report;
  return state;
}

bool holder_is_fresh(const CaptureTokenData& d, const CaptureTokenState& s,
                     TokenClock::time_point now) {
  // Strictly less: with the default of 10 s, a holder last heard exactly 10 s ago is no longer
  // fresh.
  return d.known_holder && now - d.known_holder->last_seen < s.timings.holder_ttl;
}

ordered_json capture_token_status(const CaptureTokenData& d, const CaptureTokenState& s) {
  // A station that holds or drains names no other holder, and neither does one whose known holder
  // has gone stale; `holderName` is then null.
  const bool shows_holder =
      (d.role == CaptureTokenRole::idle || d.role == CaptureTokenRole::blocked) &&
      holder_is_fresh(d, s);
  ordered_json j;
  j["state"] = role_name(d.role);
  j["holderName"] = shows_holder ? ordered_json(d.known_holder->device_name) : ordered_json();
  j["deviceName"] = d.device_name;
  j["degraded"] = d.degraded;
  return j;
}

void emit_capture_token_state(const CaptureTokenData& d, const CaptureTokenState& s) {
  auto status = capture_token_status(d, s);
  ordered_json sorted;
  // The event lists its keys alphabetically, while the command's answer begins with `state`;
  // ordered_json keeps the order of insertion.
  for (const char* k : {"degraded", "deviceName", "holderName", "state"}) sorted[k] = status[k];
  (void)s.app_handle.emit("capture-token:state", sorted);
}

void capture_token_add_pending_phone_photo(CaptureTokenState& state, const std::string& file_name) {
  state.data.write()->pending_phone_photos.insert(file_name);
}

void capture_token_remove_pending_phone_photo(CaptureTokenState& state,
                                              const std::string& file_name) {
  state.data.write()->pending_phone_photos.erase(file_name);
}

void start_capture_token(host::App app) {
  auto state = load_capture_token_state(app);
  // Registered before the listener task starts. Until that task has set the socket,
  // free_to_capture lets captures through.
  app.manage(state);
  app.runtime().spawn([state] { run_capture_token_listener(state); });
}

void capture_token_add_pending_phone_photo(const host::App& app, const std::string& file_name) {
  if (auto s = app.try_state<CaptureTokenState>())
    capture_token_add_pending_phone_photo(*s, file_name);
}

void capture_token_remove_pending_phone_photo(const host::App& app, const std::string& file_name) {
  if (auto s = app.try_state<CaptureTokenState>())
    capture_token_remove_pending_phone_photo(*s, file_name);
}

CaptureTokenState::~CaptureTokenState() { stop_capture_token(*this); }

void stop_capture_token(CaptureTokenState& state) {
  // A second call returns here, as when the destructor follows an explicit stop.
  if (!state.io) return;
  // On the loop's own thread the wait below would never end, so the posted close is left out
  // there. From another thread, the caller must not hold the data lock exclusively, since the
  // posted code reads it.
  if (state.io_thread.joinable() && state.io_thread.get_id() != std::this_thread::get_id()) {
    // The socket is closed on its own loop, as every other use of it.
    std::promise<void> closed;
    boost::asio::post(*state.io, [&] {
      if (auto sock = state.data.read()->socket) {
        boost::system::error_code ec;
        // Makes the pending receive finish with operation_aborted, which ends the receive chain.
        sock->close(ec);
      }
      closed.set_value();
    });
    // The promise lives on this stack and is captured by reference, so the function must not go on
    // before the loop has set it.
    closed.get_future().wait();
  }
  // Comes after the close, which a loop already stopped would not run.
  state.io->stop();
  if (state.io_thread.joinable()) {
    // A thread cannot join itself, so in that case it is detached.
    if (state.io_thread.get_id() == std::this_thread::get_id())
      state.io_thread.detach();
    else
      state.io_thread.join();
  }
  // The state lets go of the socket before the io context that the socket was built on.
  state.data.write()->socket.reset();
  state.io.reset();
}

}  // namespace zv::capture_token
