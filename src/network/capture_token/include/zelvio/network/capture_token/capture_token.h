// The capture token: one workstation of a shared catalogue at a time may capture. Workstations
// announce claims, heartbeats, releases and takeover requests by UDP broadcast; each keeps one
// shared `CaptureTokenState`, registered at setup.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/host/app.h"

namespace zv::capture_token {

// Every wait of the token. The program uses the defaults; component tests shorten them.
struct CaptureTokenTimings {
  std::chrono::milliseconds holder_ttl{10000};  // a holder heard within this is fresh
  std::chrono::milliseconds heartbeat{3000};
  std::chrono::milliseconds watch{2000};
  std::chrono::milliseconds claim_wait{700};    // acquire listens this long for rivals
  std::chrono::milliseconds claim_window{900};  // a rival claim younger than this counts
  std::chrono::milliseconds drain_step{250};
  std::chrono::milliseconds drain_limit{30000};
  std::chrono::milliseconds takeover_step{250};
  std::chrono::milliseconds takeover_resend{2000};
  std::chrono::milliseconds takeover_limit{30000};
  std::chrono::milliseconds receive_pause{1000};
  // The defaults, but for ZELVIO_CAPTURE_TOKEN_CLAIM_WAIT_MS (a rival's claim then counts for
  // that long plus 200 ms): programs tested side by side on a loaded machine can be told to
  // listen longer than the delay between their commands.
  static CaptureTokenTimings from_environment();
};

// Where the token listens and sends. Defaults: every address on port 9002 and the computed
// broadcast targets; tests give each instance a loopback port and the others' ports.
// Read from ZELVIO_CAPTURE_TOKEN_BIND (address), ZELVIO_CAPTURE_TOKEN_PORT and
// ZELVIO_CAPTURE_TOKEN_DESTINATIONS ("127.0.0.1:40001,127.0.0.1:40002").
struct CaptureTokenNetwork {
  std::string bind_address = "0.0.0.0";
  unsigned short port = 9002;
  std::string destinations;  // empty: the computed broadcast targets
  static CaptureTokenNetwork from_environment();
};

class CaptureTokenState;

// The remote devices server's side of the hand-over, registered by that server as a shared
// state: tells the connected phone, if any, that capture moved to `new_device_name`. The
// capture token calls it with none of its own locks held. Without it no phone is told.
struct PhoneCaptureMovedState {
  std::function<void(const std::string& new_device_name)> push_capture_moved;
};

// The setup step's part: builds the state from capture_token.json in the per-machine settings
// folder and the machine identity, registers it as the shared `CaptureTokenState`, and starts
// the listener as a task. A socket that cannot be opened leaves the token degraded. Never fails.
void start_capture_token(host::App app);

// The phone side: a photo saved from the phone and not yet acknowledged as imported. Callers
// holding the phone server's lock take it before this one. Nothing without a registered state.
void capture_token_add_pending_phone_photo(const host::App& app, const std::string& file_name);
void capture_token_remove_pending_phone_photo(const host::App& app, const std::string& file_name);

// The nine capture_token_* commands.
void register_capture_token_commands(cmd::Registry& r);

}  // namespace zv::capture_token
