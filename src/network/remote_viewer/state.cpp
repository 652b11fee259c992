/*
 * Builds the remote viewer's shared state and plugs it into the application. start_remote_viewer
 * loads the state through init_remote_viewer, then mount_remote_viewer registers it with its
 * routes and the callbacks used by phone pairing and the export queue. The clock, host name and
 * blocking runner come from a RemoteEnvironment, which a caller can replace. The message queue
 * between the state and a session lives here too, as do the helpers that pick a request's token
 * and check it against the registry.
 */
#include <sys/stat.h>

#include "remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/export/queue/job.h"
#include "zelvio/host/paths.h"
#include "zelvio/identity/identity.h"
#include "zelvio/network/remote_viewer/remote_router.h"

namespace zv::remote_viewer {

using remote_outbox::open_outbox_store;

// Returns false and drops the message once the queue is closed. The waker is copied under the lock
// and called after it, so it can pop from this queue without deadlock; it may thus still run just
// after close().
bool RemoteQueue::push(RemoteMessage m) {
  std::function<void()> wake;
  {
    std::lock_guard l(m_);
    if (closed_) return false;
    items_.push_back(std::move(m));
    wake = waker_;
  }
  if (wake) wake();
  return true;
}

std::optional<RemoteMessage> RemoteQueue::try_pop() {
  std::lock_guard l(m_);
  if (items_.empty()) return std::nullopt;
  auto m = std::move(items_.front());
  items_.pop_front();
  return m;
}

// Unsent messages are dropped, and clearing the waker frees whatever it captured. try_pop then
// answers as for an empty queue, so closed() is what tells the two apart.
void RemoteQueue::close() {
  std::lock_guard l(m_);
  closed_ = true;
  items_.clear();
  waker_ = nullptr;
}

bool RemoteQueue::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

// Messages already queued do not trigger the new waker; it fires from the next push on.
void RemoteQueue::set_waker(std::function<void()> waker) {
  std::lock_guard l(m_);
  waker_ = std::move(waker);
}

SysTime RemoteInner::now() const { return env.now ? env.now() : wall_now(); }

void RemoteInner::emit(const std::string& event, const json& payload) const {
  if (app_handle) (void)app_handle.emit(event, payload);
}
void RemoteInner::emit(const std::string& event, const ordered_json& payload) const {
  if (app_handle) (void)app_handle.emit(event, payload);
}

// json keeps its keys sorted, so "payload" comes before "type" on the wire.
std::string remote_envelope_text(const json& message) { return dump_compact(message); }

json idle_state_message() { return json{{"type", "state"}, {"payload", {{"mode", "idle"}}}}; }

RemoteEnvironment default_remote_environment(const host::App& app) {
  RemoteEnvironment env;
  env.now = [] { return wall_now(); };
  env.hostname = [] { return identity::get_hostname_body(); };
  env.network_info = default_network_info;
  env.device_port = [app] { return ws_server::mobile_server_port(app); };
  // Waiting on get() is essential: the work passed in writes to locals of the waiting caller.
  // Without an app there is no runtime, and the work runs on the calling thread.
  env.run_blocking = [app](std::function<void()> work) {
    if (!app) {
      work();
      return;
    }
    (void)app.runtime().spawn_blocking(std::move(work)).get();
  };
  return env;
}

Result<std::shared_ptr<RemoteViewerState>> init_remote_viewer(const host::App& app) {
  return init_remote_viewer(app, default_remote_environment(app));
}

Result<std::shared_ptr<RemoteViewerState>> init_remote_viewer(const host::App& app,
                                                              RemoteEnvironment env) {
  auto roaming = host::app_data_dir();
  if (!roaming) return fail("Répertoire app_data introuvable : " + roaming.error());
  std::error_code ec;
  // The registry holds tokens in clear: a folder made here is its user's alone.
  if (!fs::exists(*roaming, ec)) {
    fs::create_directories(*roaming, ec);
    ::chmod(roaming->c_str(), 0700);
  }
  RemoteInner inner;
  inner.app_handle = app;
  // The environment must be in place before the first inner.now(), or the purge below would use
  // the wall clock instead of the given one.
  inner.env = std::move(env);
  inner.devices_path = *roaming / "remote_devices.json";
  inner.devices = load_remote_devices(inner.devices_path);
  // This purge stays in memory; the file keeps the old entries until something saves the registry.
  purge_expired_pairings(inner.devices, inner.now());
  // Seeded so that a viewer connecting before anything is published still receives a state.
  inner.last_messages["state"] = idle_state_message();
  auto local = host::app_local_data_dir();
  // Without a local data folder the outbox falls back to the one that holds the registry.
  const fs::path outbox_root = (local ? *local : *roaming) / "remote-outbox";
  inner.outbox = open_outbox_store(outbox_root, inner.now());
  return std::make_shared<RemoteViewerState>(std::move(inner));
}

void start_remote_viewer(host::App app) {
  auto state = init_remote_viewer(app);
  // A failure is logged and the application carries on without the viewer.
  if (!state) {
    ZV_ERROR("zelvio_lib", "[Setup] Visionneuse tablette indisponible : {}", state.error());
    return;
  }
  mount_remote_viewer(app, *state);
}

void mount_remote_viewer(host::App app, std::shared_ptr<RemoteViewerState> state) {
  app.manage(state);
  app.manage(std::make_shared<ws_server::TabletRoutes>(remote_router(state)));
  auto phones = std::make_shared<ws_server::PhoneViewerPairing>();
  phones->pair_phone_as_viewer = [](ws_server::MobileServerState& ms,
                                    const ws_server::MobileIdentifyPayload& p,
                                    const std::function<void(std::string)>& send_text) {
    // The callbacks look the state up at each call and capture nothing; when it is not there they
    // do nothing or return an error.
    auto s = ms.app_handle.try_state<RemoteViewerState>();
    if (!s) return;
    if (auto frame = pair_phone_as_viewer(
            *s, PhoneViewerIdentity{p.device_id, p.device_name, p.model, p.os}))
      send_text(std::move(*frame));
  };
  app.manage(std::move(phones));
  auto outbox = std::make_shared<export_queue::DeviceOutboxState>();
  outbox->check_device_can_receive = [](const host::App& a, const std::string& device,
                                        const std::string& batch) -> Result<std::string> {
    auto s = a.try_state<RemoteViewerState>();
    if (!s) return fail(export_queue::kUnknownDevice);
    ZV_TRY(fs::path dir, check_device_can_receive(*s, device, batch));
    return dir.string();
  };
  outbox->submit_outbox_batch = [](std::vector<std::string> files, const host::App& a,
                                   const std::string& device, const std::string& batch) {
    auto s = a.try_state<RemoteViewerState>();
    if (!s) return;
    std::vector<fs::path> paths(files.begin(), files.end());
    submit_outbox_batch(*s, paths, device, batch);
  };
  app.manage(std::move(outbox));
}

// A printable header wins even when empty, and the query is then not consulted. A header with
// other bytes, such as "café" in UTF-8, is passed over for the query's t.
std::string remote_request_token(const std::optional<std::string>& header,
                                 const std::optional<std::string>& query_t) {
  if (header) {
    bool printable = true;
    for (char ch : *header) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) printable = false;
    }
    if (printable) return *header;
  }
  return query_t.value_or("");
}

// Expired pairings are purged before the lookup, so their tokens fail at once, and the file is
// written only if something went. Status is not examined: a pending entry's token passes. The
// entry is returned as a copy and outlives the caller's lock.
std::optional<RemoteDevice> check_remote_token(RemoteInner& inner, const std::string& token) {
  if (purge_expired_pairings(inner.devices, inner.now()) > 0) inner.save_devices();
  if (token.empty()) return std::nullopt;
  if (auto* d = find_device_by_token(inner.devices, token)) return *d;
  return std::nullopt;
}

}  // namespace zv::remote_viewer
