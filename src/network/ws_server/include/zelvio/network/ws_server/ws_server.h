// The port 9001 server for the practice's phones and tablets, and its phone side: the shared
// `MobileServerState`, the push to the current phone, the capture session switches the ingest
// service drives, and the phone commands. The tablet side plugs in through ws_server_routes.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/sync.h"
#include "zelvio/host/app.h"

namespace zv::ws_server {

inline constexpr const char* kMobileLog = "zelvio_lib::network::ws_server";

// The phone accepted last.
struct ConnectedMobile {
  std::string device_id, device_name, model, os, ip_address, connected_at, session_id;
  // The "mobile:connected" payload: the record without its session.
  ordered_json to_json() const;
};

// One frame for a phone session: a text frame, or a close frame without code or reason.
struct PushFrame {
  bool close = false;
  std::string text;
};

// The sending end of a phone session's unbounded push channel. Pushing never waits.
class PushChannel {
 public:
  explicit PushChannel(std::function<void()> wake) : wake_(std::move(wake)) {}
  // False once the session has ended: the frame is dropped.
  bool push(PushFrame f);
  // The session's side.
  std::vector<PushFrame> take();
  void close();

 private:
  std::mutex m_;
  std::vector<PushFrame> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

struct MobileServerFields {
  std::optional<ConnectedMobile> connected_mobile;
  std::set<std::string> accepted_device_ids;
  std::shared_ptr<PushChannel> push_sender;
  bool capture_session_active = false;
  bool pairing_allowed = false;
};

struct MobileServerState {
  host::App app_handle;
  std::filesystem::path upload_dir;
  AsyncRwLock<MobileServerFields> inner;

  // The ingest service's switches, run one after another in the order they were asked for.
  struct Switches {
    std::vector<std::function<void()>> queued;
    bool running = false;
  };
  Mutex<Switches> switches;
  std::atomic<std::uint16_t> port{0};  // the bound port; 0 until the server listens
};

enum class PushOutcome { NoPhone, Queued, SessionGone };
// The caller holds the state's read lock (it passes what that lock guards).
PushOutcome push_to_phone(const MobileServerFields& fields, PushFrame frame);

// The server task, started once by setup after the tablet state: creates and registers
// `MobileServerState`, then binds ZELVIO_MOBILE_SERVER_BIND (default "0.0.0.0:9001") and
// serves on threads of its own. A failed start is logged; nothing retries it.
void run_mobile_server(host::App app);

// What phones and tablets are told to reach: the port the server listens on once bound, else
// the one ZELVIO_MOBILE_SERVER_BIND names (9001 by default).
std::uint16_t mobile_server_port(const host::App& app);

void set_mobile_capture_session(MobileServerState& state, bool active);
void disconnect_phone_from_desktop(MobileServerState& state);
// The ingest service's side: each starts the operation above as a task and returns at once; a
// stop followed by a start is applied in that order.
void spawn_set_mobile_capture_session(std::shared_ptr<MobileServerState> state, bool active);
void spawn_disconnect_phone_from_desktop(std::shared_ptr<MobileServerState> state);

// notify_mobile_photo_status, mobile_set_pairing_allowed and the four webrtc_* commands.
void register_ws_server_commands(cmd::Registry& r);

struct SignalingServer {
  bool running = false;
};
// The phone server's signaling flag, behind an asynchronous read-write lock.
struct SignalingServerState {
  AsyncRwLock<SignalingServer> inner;
};

}  // namespace zv::ws_server
