/*
 * Starts, stops and reports on the FTP server that receives camera photos and files them into one
 * patient session. A start first takes up photos left by an earlier run, then builds the hand-off
 * and the callbacks, and hands them to an engine that it keeps in the shared state. Engine
 * callbacks come back through a weak pointer to that state, update it under its lock and emit
 * events after releasing it. Start and stop exclude each other through `lifecycle`, taken before
 * the state's own lock; the two query commands take only a read lock.
 */
#include <charconv>
#include <cstdlib>
#include <map>

#include "credentials.h"
#include "engine.h"
#include "handoff.h"
#include "tracked_fs.h"
#include "transfers.h"
#include "upload_names.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/ingest/session_note.h"
#include "zelvio/network/camera_net/endpoint.h"
#include "zelvio/network/ftp_server/ftp_server.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

// The ipAddress value is whatever on_presence stored, a text of the form "Connecté (trace: …)", so
// a reader must not parse it as an address.
ordered_json ConnectedDevice::to_json() const {
  ordered_json j;
  j["ipAddress"] = ip_address;
  j["connectedAt"] = connected_at;
  return j;
}

namespace {

// A setting that can't be read costs a warning and falls back to port 2121 on every interface; it
// does not stop the server. It is read when the state is created, for the port that is reported,
// and again at each start for the bind, so both agree as long as the environment stays the same.
camera_net::Endpoint listen_endpoint() {
  auto e = camera_net::endpoint_setting("ZELVIO_FTP_LISTEN", "0.0.0.0", 2121);
  if (!e) {
    ZV_WARN(kFtpTarget, "[FTP] ZELVIO_FTP_LISTEN ignoré: {}", e.error());
    return {"0.0.0.0", 2121};
  }
  return *e;
}

// Takes "first-last", for example 50000-50010. An unset or empty variable gives the default
// silently; a missing dash, a side without a number or a reversed range such as 50100-50000 gives
// it with a warning.
std::pair<std::uint16_t, std::uint16_t> passive_range() {
  const char* v = std::getenv("ZELVIO_FTP_PASSIVE_PORTS");
  if (!v || !*v) return {50000, 50100};
  std::string s(v);
  auto dash = s.find('-');
  unsigned a = 0, b = 0;
  if (dash != std::string::npos) {
    auto r1 = std::from_chars(s.data(), s.data() + dash, a);
    auto r2 = std::from_chars(s.data() + dash + 1, s.data() + s.size(), b);
    // With a <= b <= 65535 both numbers fit in 16 bits, so the casts below lose nothing.
    if (r1.ec == std::errc() && r2.ec == std::errc() && a <= b && b <= 65535)
      return {std::uint16_t(a), std::uint16_t(b)};
  }
  ZV_WARN(kFtpTarget, "[FTP] ZELVIO_FTP_PASSIVE_PORTS ignoré: {}", s);
  return {50000, 50100};
}

ordered_json session_or_null(const std::optional<std::string>& id) {
  return id ? ordered_json(*id) : ordered_json(nullptr);
}

// Serves both a fresh start and one that finds the server running; in the second case the path and
// session passed in are those of the running server, which may not be the ones the caller asked
// for.
ordered_json start_answer(const std::string& ip, std::uint16_t port, const fs::path& upload,
                          const FtpLogin& login, const std::optional<std::string>& session_id) {
  ordered_json j;
  j["ipAddress"] = ip;
  j["port"] = port;
  j["uploadPath"] = upload.string();
  j["username"] = login.username;
  j["password"] = login.password;
  // A start for another patient while the server runs files into this one until a stop.
  j["sessionId"] = session_or_null(session_id);
  return j;
}

// What an earlier run acknowledged and left (a kill during the hand-off, an import that
// failed) goes to the session it was sent for, on the blocking pool; what has no known session
// goes to the kept folder as it always did.
Status take_up_leftovers(const host::App& app, const fs::path& upload,
                         const std::shared_ptr<FtpTransfers>& transfers,
                         const std::shared_ptr<catalog::CatalogState>& catalog) {
  // Filled as a side effect of `noted`, which answers whether a file has a session note and
  // remembers what the note says. The later sent.at(file) throws for an unknown path, so each file
  // in `left` must have gone through `noted` under the same path.
  std::map<fs::path, ingest::SessionNote> sent;
  auto noted = [&](const fs::path& p) {
    auto to = ingest::read_session_note(p);
    if (to) sent[p] = *to;
    return to.has_value();
  };
  ZV_TRY(auto left, keep_upload_leftovers(upload, noted));
  std::error_code ec;
  // Photos already in the kept folder get another chance if they have a note. With the error code
  // form, a folder that can't be opened just means no turns of the loop, and an error midway ends
  // it without failing the start.
  for (fs::directory_iterator it(upload / kKeptFolderName, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    // is_regular_file follows links, so the second test is what excludes a link to a file. The
    // note files are skipped by name, and `noted` comes last because it reads from disk.
    if (it->is_regular_file(kind) && !it->is_symlink(kind) &&
        !ingest::is_session_note_name(it->path().filename().string()) && noted(it->path()))
      left.push_back(it->path());
  }
  // Grouped by session and patient, because one hand-off serves a single destination.
  std::map<std::pair<std::string, std::string>, std::vector<fs::path>> by_session;
  for (const auto& file : left) {
    const auto& to = sent.at(file);
    by_session[{to.session_id, to.patient_id}].push_back(file);
  }
  if (by_session.empty()) return {};
  ZV_INFO(kFtpTarget, "[FTP] {} photo(s) d'une séance précédente reprise(s)", left.size());
  // Counted before the task is queued: a start that comes before the task runs must already see
  // these files as under way and leave the folder alone. The count drops group by group, so 5
  // files in groups of 3 and 2 go 5, 2, 0.
  transfers->ingesting.fetch_add(left.size());
  // Everything is captured by value, since this function has returned by the time the pool runs
  // the task.
  app.runtime().spawn_blocking_detached([app, upload, transfers, catalog, by_session] {
    for (const auto& [to, files] : by_session) {
      hand_off({app, upload, to.first, to.second, transfers, catalog}, files);
      transfers->ingesting.fetch_sub(files.size());
    }
  });
  return {};
}

void on_presence(const std::weak_ptr<FtpServerState>& weak, bool in, const std::string& user,
                 const std::string& trace) {
  // The callback may arrive when the state is already gone; there is then nothing to update and no
  // app to tell.
  auto state = weak.lock();
  if (!state) return;
  host::App app;
  std::optional<ConnectedDevice> device;
  if (in) {
    ZV_INFO(kFtpTarget, "Client FTP connecté: username={}, trace_id={}", user, trace);
    device = ConnectedDevice{"Connecté (trace: " + trace + ")", format_rfc3339(wall_now())};
  } else {
    ZV_INFO(kFtpTarget, "Client FTP déconnecté: username={}, trace_id={}", user, trace);
  }
  {
    // A logout leaves `device` empty, and the assignment then clears the stored one. The app
    // handle is copied out so that the emit below happens without the lock.
    auto g = state->inner.write();
    g->connected_device = device;
    app = g->app_handle;
  }
  if (device)
    (void)app.emit("ftp:connected", device->to_json());
  else
    (void)app.emit("ftp:disconnected", ordered_json(nullptr));
}

// A server whose listener ended by itself is no longer running.
void on_server_failure(const std::weak_ptr<FtpServerState>& weak, std::uint64_t generation,
                       const std::string& error) {
  ZV_ERROR(kFtpTarget, "Erreur lors du démarrage du serveur FTP: {}", error);
  auto state = weak.lock();
  if (!state) return;
  host::App app;
  {
    auto g = state->inner.write();
    app = g->app_handle;
    // Only the server that failed may be marked as stopped. If server 3 reports its failure after
    // a restart has made server 4 current, 3 != 4 and the flag stays set; the error event goes out
    // either way. The engine handle stays in place, which lets a stop still close its sessions.
    if (g->generation == generation) g->is_running = false;
  }
  (void)app.emit("ftp:error", ordered_json("Erreur serveur FTP: " + error));
}

Result<ordered_json> ftp_start_server(cmd::Ctx& c) {
  auto state = c.state<FtpServerState>("state");
  auto catalog = c.state<catalog::CatalogState>("catalogState");
  auto session_id = c.req<std::string>("sessionId");
  auto patient_id = c.req<std::string>("patientId");
  // Held to the end together with the state's write lock, always in this order, as in
  // ftp_stop_server. Status queries therefore wait until a start has finished.
  std::lock_guard life(state->lifecycle);
  auto g = state->inner.write();
  // Loaded before the running check because both answers contain the login; a failure here leaves
  // the state as it was.
  ZV_TRY(auto login, load_or_create_ftp_login());
  if (g->is_running) {
    ZV_INFO(kFtpTarget, "Serveur FTP déjà actif, retour des infos existantes");
    auto ip = get_local_ip_body();
    if (!ip) return fail("Impossible d'obtenir l'IP locale: " + ip.error());
    if (g->session_id != session_id)
      ZV_WARN(kFtpTarget, "[FTP] démarrage pour la séance {} ignoré : le serveur classe dans {}",
              session_id, g->session_id.value_or("?"));
    return start_answer(*ip, g->port, g->upload_path, login, g->session_id);
  }
  fs::path upload;
  {
    // Three outcomes are told apart: the lock fails, no catalog is open, or there is one. Only the
    // path is copied, and the catalog's lock ends with this block, before the take-up gets the
    // same catalog for its hand-offs.
    auto cat = catalog->inner.lock();
    if (!cat) return fail("Erreur lock catalog: " + cat.error());
    if (!**cat) return fail("Aucun catalogue n'est ouvert");
    upload = (**cat)->config.upload_path;
  }
  // A take-up counts its files as being imported until each is handed off, so a start while
  // one runs (under this same lock) leaves the folder alone: one run takes a file up once.
  const auto counts = count_transfers(*g->transfers);
  if (counts.receiving + counts.ingesting != 0) {
    ZV_WARN(kFtpTarget, "[FTP] photos encore en route ({}), dossier upload non nettoyé",
            counts.debug());
  } else {
    // What an earlier run left is a picture a camera delivered, or what remains of one.
    ZV_TRY_VOID(take_up_leftovers(c.app(), upload, g->transfers, catalog));
  }
  ZV_INFO(kFtpTarget, "[FTP] photos non importées conservées dans : {}",
          (upload / kKeptFolderName).string());
  ZV_INFO(kFtpTarget, "[FTP] séance de chaque photo notée {}",
          ingest::note_keeping_text(ingest::probe_note_keeping(upload)));

  // The server binds before the start answers: a port in use is a failed start.
  const auto at = listen_endpoint();
  ZV_INFO(kFtpTarget, "Démarrage du serveur FTP sur le port {}", g->port);
  auto pasv_ip = get_local_ip_body();
  ZV_INFO(kFtpTarget, "Configuration PASV avec IP: {}",
          pasv_ip ? *pasv_ip : std::string("0.0.0.0"));
  // Stored in the state only once the engine runs, so a failed start does not use up a number.
  const std::uint64_t generation = g->generation + 1;
  auto ingest_tx =
      start_ftp_handoff({c.app(), upload, session_id, patient_id, g->transfers, catalog});
  // The state owns the engine, so callbacks holding a shared pointer to the state would form a
  // cycle that keeps both alive.
  std::weak_ptr<FtpServerState> weak = state;
  EngineConfig config;
  const auto [first, last] = passive_range();
  config.passive_first = first;
  config.passive_last = last;
  // The session and patient are fixed here by value: every upload of this server is noted for
  // them, until a stop and a new start.
  config.storage_factory = [upload, transfers = g->transfers, ingest_tx, app = c.app(),
                            sent_for = ingest::SessionNote{session_id, patient_id}] {
    return make_tracked_fs(upload, transfers, ingest_tx, app, sent_for);
  };
  config.authenticate = [login](const std::string& u, const std::string& p) {
    return login_matches(login, u, p);
  };
  config.on_login = [weak](const std::string& u, const std::string& t) {
    on_presence(weak, true, u, t);
  };
  config.on_logout = [weak](const std::string& u, const std::string& t) {
    on_presence(weak, false, u, t);
  };
  config.on_failure = [weak, generation](const std::string& e) {
    on_server_failure(weak, generation, e);
  };
  ingest_tx.reset();  // the factory holds the server's sending side from here on
  auto engine = FtpEngine::start(std::move(config), at);
  // None of the state's server fields has been written yet, so a port in use leaves is_running
  // false and needs no clean-up.
  if (!engine) {
    ZV_ERROR(kFtpTarget, "Erreur lors du démarrage du serveur FTP: {}", engine.error());
    (void)c.app().emit("ftp:error", ordered_json("Erreur serveur FTP: " + engine.error()));
    return fail("Erreur serveur FTP: " + engine.error());
  }
  ZV_INFO(kFtpTarget, "Serveur FTP démarré avec succès");
  g->session_id = session_id;
  g->patient_id = patient_id;
  g->upload_path = upload;
  g->is_running = true;
  // The write lock is still held, so a failure reported from another thread at this moment waits
  // in on_server_failure and then finds the number it carries.
  g->generation = generation;
  g->server_handle = std::move(engine).value();

  auto ip = get_local_ip_body();
  if (!ip) return fail("Impossible d'obtenir l'IP locale: " + ip.error());
  ZV_INFO(kFtpTarget, "Serveur FTP démarré sur {}:{}", *ip, g->port);
  return start_answer(*ip, g->port, upload, login, g->session_id);
}

Result<json> ftp_stop_server(cmd::Ctx& c) {
  auto state = c.state<FtpServerState>("state");
  std::lock_guard life(state->lifecycle);
  // Declared outside the locked block so that the engine outlives the lock and can be stopped
  // without it.
  std::shared_ptr<FtpEngine> engine;
  host::App app;
  {
    auto g = state->inner.write();
    // A server whose listener failed still has sessions to close.
    if (!g->is_running && !g->server_handle) return fail("Le serveur FTP n'est pas démarré");
    // Moving the handle out leaves it empty, so a second stop gets the "n'est pas démarré" error
    // instead of stopping the engine twice.
    engine = std::move(g->server_handle);
    g->is_running = false;
    g->session_id.reset();
    g->patient_id.reset();
    g->connected_device.reset();
    app = g->app_handle;
  }
  // The sessions' logouts take the state's lock: they are closed once it is released.
  if (engine) {
    engine->stop();
    ZV_INFO(kFtpTarget, "Serveur FTP arrêté");
  }
  // Cleared a second time because a login that came between the release of the lock and the end of
  // the engine may have stored a device again.
  state->inner.write()->connected_device.reset();
  (void)app.emit("ftp:disconnected", ordered_json(nullptr));
  return json(nullptr);
}

Result<ordered_json> ftp_get_status(cmd::Ctx& c) {
  auto state = c.state<FtpServerState>("state");
  auto g = state->inner.read();
  ordered_json j;
  j["isRunning"] = g->is_running;
  j["port"] = g->port;
  j["connectedDevice"] =
      g->connected_device ? g->connected_device->to_json() : ordered_json(nullptr);
  j["sessionId"] = session_or_null(g->session_id);
  ordered_json missing = ordered_json::array();
  {
    // The list has its own mutex, taken inside the state's read lock; the entries are copied to
    // JSON under it. With nothing to report the answer holds an empty array, not null.
    std::lock_guard l(g->transfers->not_imported_m);
    for (const auto& n : g->transfers->not_imported) missing.push_back(n.to_json());
  }
  j["notImported"] = std::move(missing);
  return j;
}

Result<ordered_json> ftp_pending_transfers(cmd::Ctx& c) {
  auto state = c.state<FtpServerState>("state");
  auto g = state->inner.read();
  return count_transfers(*g->transfers).to_json();
}

}  // namespace

std::shared_ptr<FtpServerState> new_ftp_server_state(host::App app, fs::path upload) {
  auto s = std::make_shared<FtpServerState>();
  auto g = s->inner.write();
  g->port = listen_endpoint().port;
  g->upload_path = std::move(upload);
  g->app_handle = std::move(app);
  // Created once and shared by each server started from this state, so the counts and the list of
  // photos not imported survive a stop and a restart.
  g->transfers = std::make_shared<FtpTransfers>();
  return s;
}

void register_commands(cmd::Registry& r) {
  r.add("ftp_start_server", cmd::Mode::Async, &ftp_start_server);
  r.add("ftp_stop_server", cmd::Mode::Async, &ftp_stop_server);
  r.add("ftp_get_status", cmd::Mode::Async, &ftp_get_status);
  r.add("ftp_pending_transfers", cmd::Mode::Async, &ftp_pending_transfers);
}

}  // namespace zv::ftp_server
