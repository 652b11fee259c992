/*
 * Carries out the hot folder's start, stop, status and refresh commands on one shared state. Start
 * and stop hold its write lock from the first look at `running` to their last event, so two
 * commands cannot interleave and the page gets their events in order. Start cancels a running
 * watcher, checks the folder, fills in the state and spawns a new watcher; stop cancels it and
 * clears the folder and the ids. Status takes only the read lock.
 */
#include <fmt/format.h>

#include "watcher.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/network/hotfolder/hotfolder.h"
#include "zelvio/settings/capture_settings.h"

namespace zv::hotfolder {

namespace fs = std::filesystem;

namespace {

// An explicit object, because a default ordered_json would be sent as null instead of {}.
ordered_json stopped_payload() { return ordered_json::object(); }

// For log lines only: in the status answer a missing path is null, not this word.
std::string or_none(const std::optional<std::string>& v) { return v ? *v : "aucun"; }

Result<ordered_json> hotfolder_start(cmd::Ctx& c) {
  auto state = c.state<HotFolderState>("state");
  auto watch_path = c.req<std::string>("watchPath");
  auto session_id = c.req<std::string>("sessionId");
  auto patient_id = c.req<std::string>("patientId");
  ZV_INFO(kHotTarget, "Hot Folder: commande start reçue (watchPath={}, sessionId={}, patientId={})",
          watch_path, session_id, patient_id);
  auto g = state->inner.write();
  // A start while running is a restart. The old watcher is stopped before the new path is checked,
  // so a start refused below leaves the hot folder off.
  if (g->running) {
    ZV_INFO(kHotTarget, "Hot Folder: redémarrage (ancien dossier: {})",
            g->watch_folder ? g->watch_folder->string() : std::string("aucun"));
    g->running = false;
    // Moving the pointer out empties the field, so the state no longer refers to the cancelled
    // watcher.
    if (auto w = std::move(g->watcher_task)) w->cancel();
    (void)g->app.emit("hotfolder:stopped", stopped_payload());
  }
  const fs::path folder(watch_path);
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec)
    return fail("Le dossier n'existe pas ou n'est pas un répertoire: " + watch_path);
  { fs::directory_iterator probe(folder, ec); }
  // The iterator was opened only to learn whether the folder can be listed; a folder can exist and
  // still refuse that.
  if (ec) return fail("Impossible de lire le dossier: " + ec.message());
  ZV_INFO(kHotTarget, "Hot Folder: démarrage surveillance de {}", folder.string());
  g->session_id = session_id;
  g->patient_id = patient_id;
  g->watch_folder = folder;
  g->running = true;
  g->session_start_time = std::chrono::system_clock::now();
  // Remembering the path is optional: if the settings cannot be read or written, the watch starts
  // all the same. They are read first so that the other settings go back unchanged.
  if (auto settings = settings::read_capture_settings()) {
    settings->hotfolder_watch_path = watch_path;
    (void)settings::update_capture_settings_body(*settings);
  }
  // The new watcher's first read of the state waits until this command has released it.
  g->watcher_task = HotFolderWatcher::spawn(folder, state);
  ordered_json started;
  started["watchPath"] = watch_path;
  (void)c.app().emit("hotfolder:started", started);
  ZV_INFO(kHotTarget, "Hot Folder: event hotfolder:started émis pour {}", watch_path);
  return started;
}

Result<json> hotfolder_stop(cmd::Ctx& c) {
  auto state = c.state<HotFolderState>("state");
  ZV_INFO(kHotTarget, "Hot Folder: commande stop reçue");
  auto g = state->inner.write();
  // Stopping twice does no harm: when nothing runs, the state stays as it is, no event goes out
  // and the answer is still null.
  if (g->running) {
    g->running = false;
    if (auto w = std::move(g->watcher_task)) {
      w->cancel();
      ZV_INFO(kHotTarget, "Hot Folder: tâche de surveillance annulée");
    }
    // The path is taken out for the log line below. Moving from an optional leaves it holding a
    // value, so the reset is what makes the field empty.
    auto folder = std::move(g->watch_folder);
    g->watch_folder.reset();
    g->session_id.reset();
    g->patient_id.reset();
    ZV_INFO(kHotTarget, "Hot Folder arrêté (dossier: {})",
            folder ? folder->string() : std::string("aucun"));
    (void)g->app.emit("hotfolder:stopped", stopped_payload());
    ZV_INFO(kHotTarget, "Hot Folder: event hotfolder:stopped émis");
  }
  return json(nullptr);
}

Result<ordered_json> hotfolder_get_status(cmd::Ctx& c) {
  auto state = c.state<HotFolderState>("state");
  auto g = state->inner.read();
  std::optional<std::string> saved;
  // Read from the settings at each call, so the last saved folder can be reported even when
  // nothing is being watched.
  if (auto s = settings::read_capture_settings()) saved = s->hotfolder_watch_path;
  std::optional<std::string> watch;
  if (g->watch_folder) watch = g->watch_folder->string();
  ZV_INFO(kHotTarget, "Hot Folder: statut demandé (isRunning={}, watchPath={}, savedWatchPath={})",
          g->running, or_none(watch), or_none(saved));
  ordered_json j;
  j["isRunning"] = g->running;
  j["watchPath"] = watch ? ordered_json(*watch) : ordered_json(nullptr);
  j["savedWatchPath"] = saved ? ordered_json(*saved) : ordered_json(nullptr);
  return j;
}

Result<json> hotfolder_refresh_session_timestamp(cmd::Ctx& c) {
  auto state = c.state<HotFolderState>("state");
  // The temporary guard holds the lock for this statement alone. The time is set whether or not a
  // watcher runs, and the next start sets it again.
  state->inner.write()->session_start_time = std::chrono::system_clock::now();
  ZV_INFO(kHotTarget, "Hot Folder: timestamp session rafraîchi (capture)");
  return json(nullptr);
}

}  // namespace

std::shared_ptr<HotFolderState> new_hotfolder_state(host::App app) {
  auto s = std::make_shared<HotFolderState>();
  s->inner.write()->app = std::move(app);
  s->runtime = std::make_shared<HotFolderRuntime>();
  return s;
}

void register_commands(cmd::Registry& r) {
  r.add("hotfolder_start", cmd::Mode::Async, &hotfolder_start);
  r.add("hotfolder_stop", cmd::Mode::Async, &hotfolder_stop);
  r.add("hotfolder_get_status", cmd::Mode::Async, &hotfolder_get_status);
  r.add("hotfolder_refresh_session_timestamp", cmd::Mode::Async,
        &hotfolder_refresh_session_timestamp);
}

}  // namespace zv::hotfolder
