// The followed session, the status and its event, the wake signal and the manifest file.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/scenario_mirror/scenario_mirror.h"
#include "zelvio/settings/config_path.h"

namespace zv::scenario_mirror {

namespace {

// The flag stays set until a wait consumes it, so a wake sent while a pass is running is kept, and
// several wakes in that time merge into one extra pass.
struct WakeSignal {
  std::mutex m;
  bool flag = false;
  std::condition_variable cv;
};

WakeSignal& wake_signal() {
  static WakeSignal* w = new WakeSignal;  // outlives the detached thread at exit
  return *w;
}

// The inner optional is empty until the first publish, which is how publish_mirror_status knows
// that there is nothing to compare with.
Mutex<std::optional<ScenarioMirrorStatus>>& last_status() {
  static auto* s = new Mutex<std::optional<ScenarioMirrorStatus>>;
  return *s;
}

// Without a configuration folder the manifest is neither read nor written, and the mirror works
// from memory alone.
std::optional<std::filesystem::path> manifest_path() {
  auto dir = settings::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "scenario_mirror.json";
}

Result<json> scenario_mirror_watch(cmd::Ctx& c) {
  auto state = c.state<ScenarioMirrorState>("state");
  auto session = c.opt<std::string>("sessionId");
  // An empty id counts as no id: both stop the following, and the next pass publishes "off".
  if (session && session->empty()) session.reset();
  {
    // The block releases the lock before the wake, so the worker can read the new session at once.
    // If the lock fails, the command returns the error and wakes nobody.
    ZV_TRY(auto followed, state->followed.lock());
    if (*followed != session && (session || *followed))
      ZV_INFO(kLogTarget, "[Miroir scénario] séance suivie : {}", session ? *session : "aucune");
    *followed = session;
  }
  wake_scenario_mirror();
  return json(nullptr);
}

Result<ordered_json> scenario_mirror_status(cmd::Ctx&) { return last_mirror_status().to_json(); }

}  // namespace

ordered_json ScenarioMirrorStatus::to_json() const {
  ordered_json o;
  o["state"] = state;
  o["sessionId"] = opt_json(session_id);
  o["done"] = done;
  o["total"] = total;
  o["current"] = opt_json(current);
  o["dir"] = opt_json(dir);
  o["error"] = opt_json(error);
  return o;
}

std::string ScenarioMirrorManifest::to_text() const {
  ordered_json o;
  o["dir"] = dir;
  o["sessionId"] = opt_json(session_id);
  ordered_json f = ordered_json::object();
  for (const auto& [name, key] : files) f[name] = key;
  o["files"] = std::move(f);
  // The replace handler keeps dump from throwing on bytes that are not valid UTF-8, which a Linux
  // folder name may contain.
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// One value of the wrong type rejects the whole text. A missing "sessionId" or "files" is accepted
// and leaves that field empty.
std::optional<ScenarioMirrorManifest> ScenarioMirrorManifest::from_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  ScenarioMirrorManifest m;
  auto dir = j.find("dir");
  if (dir == j.end() || !dir->is_string()) return std::nullopt;
  m.dir = dir->get<std::string>();
  if (auto s = j.find("sessionId"); s != j.end()) {
    if (s->is_string())
      m.session_id = s->get<std::string>();
    else if (!s->is_null())
      return std::nullopt;
  }
  if (auto f = j.find("files"); f != j.end()) {
    if (!f->is_object()) return std::nullopt;
    for (auto it = f->begin(); it != f->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      // Names are taken as they stand; remove_stale_files tests them with is_plain_name before it
      // unlinks anything.
      m.files[it.key()] = it.value().get<std::string>();
    }
  }
  return m;
}

// Passes that repeat "off" every second emit a single event. Comparison and storage share one
// lock, released before the emit. If the lock fails, the event is still sent.
void publish_mirror_status(const host::App& app, const ScenarioMirrorStatus& status) {
  bool changed = true;
  if (auto stored = last_status().lock()) {
    changed = !**stored || ***stored != status;
    **stored = status;
  }
  if (changed) (void)app.emit("scenario_mirror:status", status.to_json());
}

ScenarioMirrorStatus last_mirror_status() {
  auto stored = last_status().lock();
  if (!stored || !**stored) return ScenarioMirrorStatus{};
  return ***stored;
}

void wake_scenario_mirror() {
  WakeSignal& w = wake_signal();
  {
    std::lock_guard<std::mutex> l(w.m);
    // Set under the mutex, so the change cannot slip between the waiter's test of the flag and its
    // sleep.
    w.flag = true;
  }
  w.cv.notify_one();
}

void wait_for_mirror_wake(std::chrono::milliseconds d) {
  WakeSignal& w = wake_signal();
  std::unique_lock<std::mutex> l(w.m);
  if (!w.flag) w.cv.wait_for(l, d, [&] { return w.flag; });
  // Cleared before the pass starts: a wake that arrives during the pass makes the next wait return
  // immediately.
  w.flag = false;
}

// Any failure gives an empty manifest. Its blank dir differs from the configured folder, so
// choose_target starts afresh and the planned files are written again.
ScenarioMirrorManifest load_mirror_manifest() {
  auto path = manifest_path();
  if (!path) return {};
  auto text = read_regular_file(*path, 16 * 1024 * 1024);
  if (!text) return {};
  return ScenarioMirrorManifest::from_text(*text).value_or(ScenarioMirrorManifest{});
}

void write_mirror_manifest(const ScenarioMirrorManifest& m) {
  auto path = manifest_path();
  if (!path) return;
  // Atomically: a manifest emptied by a crash would strand files in the mirror folder.
  if (auto w = write_file_atomically(*path, m.to_text()); !w)
    ZV_WARN(kLogTarget, "[Miroir scénario] {} : {}", path->string(), w.error());
}

void start_scenario_mirror(const host::App& app) {
  try {
    // The thread owns a copy of app, because it is detached and outlives this call. Manifest and
    // pending belong to it alone and need no lock.
    std::thread([app] {
      pthread_setname_np(pthread_self(), "scenario-mirror");
      ScenarioMirrorManifest manifest = load_mirror_manifest();
      std::map<std::string, std::string> pending;
      while (true) {
        wait_for_mirror_wake(std::chrono::seconds(1));
        // A failed pass does not end the loop; the next one runs after at most about a second.
        if (auto pass = run_mirror_pass(app, manifest, pending); !pass)
          ZV_WARN(kLogTarget, "[Miroir scénario] {}", pass.error());
      }
    }).detach();
  } catch (const std::system_error& e) {
    ZV_ERROR(kLogTarget, "[Miroir scénario] fil non démarré : {}", e.what());
  }
}

void register_commands(cmd::Registry& r) {
  r.add("scenario_mirror_watch", cmd::Mode::Sync, &scenario_mirror_watch);
  r.add("scenario_mirror_status", cmd::Mode::Sync, &scenario_mirror_status);
}

}  // namespace zv::scenario_mirror
