// The tablet side of the device server: paired devices, live tablet connections with their
// outgoing queues, what the desktop publishes, the render cache of photos and the outbox.
// Everything sits in one `RemoteInner` behind `RemoteViewerState`, a read-write lock shared by
// reference count and registered at setup.
//
// Lock rules: nobody waits on the network or renders while holding the lock; messages for
// tablets are only put on their unbounded queues. The render gate comes before this lock, and
// the catalogue lock is never taken while this one is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"
#include "zelvio/core/time.h"
#include "zelvio/host/app.h"
#include "zelvio/network/remote_outbox/remote_outbox.h"
#include "zelvio/network/remote_viewer/remote_registry.h"

namespace zv::remote_viewer {

using remote_outbox::OutboxBatch;
using remote_outbox::OutboxStore;

// One message for a tablet: a text frame, or a close frame without code or reason.
struct RemoteMessage {
  bool close = false;
  std::string text;
};

// An unbounded first-in-first-out queue, filled by any thread and emptied by the session that
// owns it. Putting never waits; it fails only once the session has ended.
class RemoteQueue {
 public:
  bool push(RemoteMessage m);
  std::optional<RemoteMessage> try_pop();
  // The session's end: later pushes fail and are dropped.
  void close();
  bool closed() const;
  // Called (outside the queue's lock) after each successful push, to wake the session.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex m_;
  std::deque<RemoteMessage> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct RemoteConnection {
  std::string token;
  std::string device_name;
  std::string role;  // "inbox" or "viewer"
  std::shared_ptr<RemoteQueue> sender;
};

struct RenderCacheEntry {
  std::string photo_id;
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> jpeg;
};

// What pairing puts in its payload: the workstation's address, port, MAC and host name.
struct PairingNetwork {
  std::string host;
  std::uint16_t port = 0;
  std::string mac;
  std::string pc_name;
};

// The system seams of the tablet side; tests replace them.
struct RemoteEnvironment {
  std::function<SysTime()> now;
  std::function<Result<std::string>()> hostname;
  std::function<Result<PairingNetwork>(std::uint16_t port)> network_info;
  // The port tablets are told to reach (the phone and tablet server's); 9001 when not set.
  std::function<std::uint16_t()> device_port;
  // Runs file work (digests, copies) off the caller's task and gives its result.
  std::function<void(std::function<void()>)> run_blocking;
};
// The real clock, host name and network information.
RemoteEnvironment default_remote_environment(const host::App& app);

struct RemoteInner {
  host::App app_handle;
  RemoteEnvironment env;
  fs::path devices_path;
  std::vector<RemoteDevice> devices;
  std::deque<RenderCacheEntry> render_cache;  // oldest first, at most 4
  OutboxStore outbox;
  std::optional<std::string> current_photo_id;
  std::map<std::string, RemoteConnection> connections;
  std::map<std::string, json> last_messages;
  std::map<std::string, std::optional<std::string>> gallery_photos;

  SysTime now() const;
  void emit(const std::string& event, const json& payload) const;
  void emit(const std::string& event, const ordered_json& payload) const;
  void save_devices() const { save_remote_devices(devices, devices_path); }
};

using RemoteViewerState = AsyncRwLock<RemoteInner>;

inline constexpr std::size_t kRenderCacheSize = 4;

// A message for a tablet as written: compact, the keys of every object in byte order.
std::string remote_envelope_text(const json& message);
json idle_state_message();

// Builds the state: remote_devices.json in the roaming data folder (expired pairings purged in
// memory only), the idle "state" seed, the outbox under the local data folder (else the roaming
// one). Fails with "Répertoire app_data introuvable : " + cause.
Result<std::shared_ptr<RemoteViewerState>> init_remote_viewer(const host::App& app);
Result<std::shared_ptr<RemoteViewerState>> init_remote_viewer(const host::App& app,
                                                              RemoteEnvironment env);
// The setup step's part: builds and registers the state, or logs "[Setup] Visionneuse tablette
// indisponible : …" and goes on.
void start_remote_viewer(host::App app);
// Registers the state, the tablet routes and the phone viewer pairing for the port 9001 server
// (which must start after this), and the export queue's hand-off to tablets.
void mount_remote_viewer(host::App app, std::shared_ptr<RemoteViewerState> state);

// ---- token rule

// The header's value when present and printable ASCII (tabs allowed), even empty; else "t".
std::string remote_request_token(const std::optional<std::string>& header,
                                 const std::optional<std::string>& query_t);
// Purges expired pairings (saving when any went), then the first entry with that token.
std::optional<RemoteDevice> check_remote_token(RemoteInner& inner, const std::string& token);
inline constexpr const char* kNotPaired = "Appareil non appairé";

// ---- pairing

json pairing_payload(const PairingNetwork& net, const std::string& token);
struct RemotePairing {
  std::string qr, device_id, expires_at;
  ordered_json to_json() const;
};
Result<RemotePairing> remote_pairing_create(RemoteViewerState& state);
// A capture phone asking for viewer access: its entry (found again by deviceId, else made
// active) and the frame "remote:pairing" to send it; without the workstation's network address,
// the frame "remote:pairing-failed" {"message"} and the page's event of that name
// {"deviceId","deviceName","message"}; nothing for a blank deviceId.
struct PhoneViewerIdentity {
  std::string device_id, device_name, model, os;
};
std::optional<std::string> pair_phone_as_viewer(RemoteViewerState& state,
                                                const PhoneViewerIdentity& phone);

// ---- publishing

Status remote_publish(RemoteViewerState& state, json message,
                      const std::optional<std::string>& skip);
void broadcast_to_viewers(RemoteInner& inner, const std::string& text,
                          const std::optional<std::string>& skip);

// ---- registry

ordered_json remote_device_infos(const RemoteInner& inner);
void announce_remote_devices(const RemoteInner& inner);
void merge_duplicate_devices(RemoteInner& inner, std::size_t position);
void close_device_connections(RemoteInner& inner, const std::string& token);
ordered_json remote_devices_list(RemoteViewerState& state);
Status remote_device_rename(RemoteViewerState& state, const std::string& id,
                            const std::string& label);
void remote_device_forget(RemoteViewerState& state, const std::string& id);
std::size_t remote_connected_count(RemoteViewerState& state);

// ---- delivery

void emit_outbox_event(const RemoteInner& inner, const OutboxBatch& batch, const std::string& state,
                       const std::optional<std::string>& reason = std::nullopt);
std::string outbox_device_name(const RemoteInner& inner, const std::string& device_id);
bool send_to_inbox(RemoteInner& inner, const std::string& device_id, const std::string& text);
json build_outbox_offer(const OutboxBatch& batch, const std::string& from);
void offer_batch(RemoteInner& inner, const OutboxBatch& batch);
void handle_outbox_ack(RemoteInner& inner, const std::string& token, const json& message);
void expire_outbox_batches(RemoteInner& inner);

// ---- sending

Result<fs::path> check_device_can_receive(RemoteViewerState& state, const std::string& device_id,
                                          const std::string& batch_id);
void submit_outbox_batch(RemoteViewerState& state, const std::vector<fs::path>& files,
                         const std::string& device_id, const std::string& batch_id);
Status remote_send_files(RemoteViewerState& state, const std::string& device_id,
                         const std::string& batch_id, const std::vector<std::string>& paths);
void remote_outbox_cancel(RemoteViewerState& state, const std::string& batch_id);

// The eight remote_* commands of the tablet side.
void register_remote_viewer_commands(cmd::Registry& r);

}  // namespace zv::remote_viewer
