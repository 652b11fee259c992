/*
 * Moves one shared reception state between stopped, starting, running and paused, and tells the
 * interface of each change with an "ingest:connection" event. A transition takes the service lock,
 * checks the current status, changes it and emits its event before the lock goes, so events leave
 * in the order of the changes. Starting also takes the catalogue's lock, to build the pipeline
 * configuration and load the hashes already filed, which duplicate detection compares against.
 * Nothing here opens a listening socket: a start records the session and announces an address and
 * port. The command handlers at the end only unpack arguments and pass on to these functions.
 */
#include "zelvio/ingest/ingest_service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/ingest/ingest_state.h"
#include "zelvio/settings/capture_settings.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::ingest {

namespace {

constexpr const char* kTarget = "zelvio_lib::ingest::commands";
constexpr std::uint16_t kMobilePort = 9001;
constexpr std::uint16_t kDefaultPort = 25100;

// The methods whose pictures may need the capture settings' orientation override. With another
// method the pipeline carries no capture settings, and process_file then keeps the EXIF
// orientation.
bool loads_capture_settings(const std::string& method) {
  return method == "ftp" || method == "ccapi" || method == "nikon" || method == "mobile";
}

// A missing address or port is sent as an explicit null, so the event has the same three keys
// whatever the status.
void emit_connection(const host::App& app, const char* status, std::optional<std::string> address,
                     std::optional<std::uint16_t> port) {
  ordered_json e;
  e["status"] = status;
  e["address"] = address ? ordered_json(*address) : ordered_json(nullptr);
  e["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
  (void)app.emit("ingest:connection", e);  // an undelivered event is of no consequence
}

ordered_json server_info(const std::string& address, std::uint16_t port,
                         const std::string& method) {
  ordered_json j;
  j["address"] = address;
  j["port"] = port;
  j["method"] = method;
  return j;
}

// The phone server's capture session, switched on a task of its own so that the reception
// never waits for that server's lock; nothing when the server's state is not registered.
void start_phone_capture_session(const host::App& app) {
  if (auto s = app.try_state<PhoneReceptionState>(); s && s->start_capture_session)
    s->start_capture_session();
}
// The port the phone server reports, when its state is registered and offers one; otherwise the
// fixed port of the method. "mobile" without that server therefore gives 9001.
std::uint16_t reception_port(const host::App& app, const std::string& method) {
  if (method == "mobile")
    if (auto s = app.try_state<PhoneReceptionState>(); s && s->port) return s->port();
  return ingest_method_port(method);
}
void release_phone(const host::App& app) {
  if (auto s = app.try_state<PhoneReceptionState>(); s && s->release_phone) s->release_phone();
}

}  // namespace

// An unknown method is not refused: it gets the default port, as "ftp" does with 25100. "ccapi"
// answers 0.
std::uint16_t ingest_method_port(const std::string& method) {
  if (method == "mobile") return kMobilePort;
  if (method == "ccapi") return 0;
  return kDefaultPort;
}

std::optional<std::string> detect_local_ip() {
  // The first IPv4 address of an interface that is up and not loopback: what phones and
  // cameras of the practice network reach this workstation by. Nothing is sent to find it.
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so this early return has nothing to free.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* it = list; it && !out; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr; the test must come before the family is
    // read. The sockaddr_in cast below is valid only because other families are skipped here.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) out = std::string(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// Answers address, port and method on success. The service lock is held from the first line to the
// return, so whoever takes it next finds either the state from before or a finished start, not the
// steps between.
Result<ordered_json> ingest_start(const host::App& app, IngestStateWrapper& service,
                                  catalog::CatalogState& catalog_state, const std::string& method,
                                  const std::string& session_id, const std::string& patient_id) {
  ZV_TRY(auto g, service.inner.lock());
  IngestState& st = *g;
  // A paused reception is not caught here: a start then goes on and replaces its session,
  // configuration and hashes.
  if (st.status == IngestStatus::Starting || st.status == IngestStatus::Running) {
    // Already receiving: the answer describes the reception under way.
    const std::string recorded = st.session_config ? st.session_config->method : method;
    // The address is looked up afresh, not remembered from the first start, so it can differ if
    // the network changed. The new session and patient ids are ignored; the session under way
    // keeps its own.
    return server_info(detect_local_ip().value_or("127.0.0.1"), reception_port(app, recorded),
                       recorded);
  }

  // Lock order: the service first, then the catalogue. Code that needs both must keep it, or two
  // threads could each wait for the other.
  ZV_TRY(auto cg, catalog_state.inner.lock());
  if (!*cg) return fail("Le catalogue n'est pas ouvert");
  catalog::CatalogManager& m = **cg;

  // Built before the state is touched, so the returns above need no undoing. This also creates the
  // catalogue's "temp" folder.
  PipelineConfig pipeline =
      new_pipeline_config(m.config.root_path / "temp", settings::read_proxy_settings());
  if (loads_capture_settings(method)) {
    // Settings that can't be read don't stop the start: the pipeline goes on without them, and
    // acquisition_method stays unset too. The orientation override needs both.
    if (auto cs = settings::read_capture_settings()) {
      pipeline = with_capture_settings(std::move(pipeline), std::move(*cs));
      pipeline.acquisition_method = method;
      ZV_INFO(kTarget, "[Ingest] Capture settings chargés pour méthode: {}", method);
    }
  }

  // A failed start puts the service back as it was rather than leaving it "starting".
  IngestState before = st;
  // From here on the state is modified, and a failing step must restore `before` ahead of its
  // return.
  st.status = IngestStatus::Starting;
  st.session_config = IngestSessionConfig{method, session_id, patient_id};
  st.pipeline_config = std::move(pipeline);

  auto hashes =
      m.conn.query_all("SELECT raw_content_hash FROM photos WHERE raw_content_hash IS NOT NULL", {},
                       [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
  // The old hashes are still in place at this point, but the status, session and configuration are
  // not; restoring the whole copy covers them together.
  if (!hashes) {
    st = std::move(before);
    return fail(hashes.error());
  }
  // Replaced rather than added to, so hashes from an earlier session or another catalogue don't
  // linger.
  st.known_hashes.clear();
  for (auto& h : *hashes)
    if (h) st.known_hashes.push_back(std::move(*h));
  ZV_INFO(kTarget, "[Ingest] {} hash existants chargés pour détection doublons",
          st.known_hashes.size());

  emit_connection(app, "connecting", std::string("0.0.0.0"), kDefaultPort);
  const std::string address = detect_local_ip().value_or("127.0.0.1");
  const std::uint16_t port = reception_port(app, method);
  // Set before the phone's capture session is switched on and before "connected" is emitted, once
  // nothing is left that can fail the start.
  st.status = IngestStatus::Running;
  if (method == "mobile") start_phone_capture_session(app);
  emit_connection(app, "connected", address, port);
  return server_info(address, port, method);
}

// Accepted from Running only; a second pause is an error. Session, configuration and hashes stay,
// which is what lets ingest_resume carry on by changing the status alone.
Status ingest_pause(const host::App& app, IngestStateWrapper& service) {
  ZV_TRY(auto g, service.inner.lock());
  if (g->status != IngestStatus::Running) return fail("Le serveur n'est pas en cours d'exécution");
  g->status = IngestStatus::Paused;
  emit_connection(app, "paused", std::nullopt, std::nullopt);
  return {};
}

Status ingest_resume(const host::App& app, IngestStateWrapper& service) {
  ZV_TRY(auto g, service.inner.lock());
  if (g->status != IngestStatus::Paused) return fail("Le serveur n'est pas en pause");
  g->status = IngestStatus::Running;
  // The same status word as after a start, but with null address and port: a resume looks up
  // neither.
  emit_connection(app, "connected", std::nullopt, std::nullopt);
  return {};
}

Status ingest_stop(const host::App& app, IngestStateWrapper& service) {
  ZV_TRY(auto g, service.inner.lock());
  // Stopping twice is a success, unlike pausing twice; the second call emits no event and doesn't
  // release the phone again.
  if (g->status == IngestStatus::Stopped) return {};
  g->status = IngestStatus::Stopped;
  // Drops all that ingest_start filled in, so the next start begins from nothing left over.
  g->session_config.reset();
  g->pipeline_config.reset();
  g->known_hashes.clear();
  // Whatever the method, a phone left in capture mode is released.
  release_phone(app);
  emit_connection(app, "disconnected", std::nullopt, std::nullopt);
  return {};
}

Result<std::string> ingest_status(IngestStateWrapper& service) {
  ZV_TRY(auto g, service.inner.lock());
  return std::string(ingest_status_word(g->status));
}

namespace {

// The argument keys are in camel case ("sessionId", "patientId") and are part of the interface
// with the caller, like the command names registered below.
Result<ordered_json> ingest_start_server(cmd::Ctx& c) {
  auto service = c.state<IngestStateWrapper>("state");
  auto catalog = c.state<catalog::CatalogState>("catalog_state");
  auto method = c.req<std::string>("method");
  auto session_id = c.req<std::string>("sessionId");
  auto patient_id = c.req<std::string>("patientId");
  return ingest_start(c.app(), *service, *catalog, method, session_id, patient_id);
}

// Success is answered as JSON null; a refused transition passes its error text through unchanged.
// Resume and stop do the same.
Result<json> ingest_pause_server(cmd::Ctx& c) {
  auto service = c.state<IngestStateWrapper>("state");
  ZV_TRY_VOID(ingest_pause(c.app(), *service));
  return json(nullptr);
}

Result<json> ingest_resume_server(cmd::Ctx& c) {
  auto service = c.state<IngestStateWrapper>("state");
  ZV_TRY_VOID(ingest_resume(c.app(), *service));
  return json(nullptr);
}

Result<json> ingest_stop_server(cmd::Ctx& c) {
  auto service = c.state<IngestStateWrapper>("state");
  ZV_TRY_VOID(ingest_stop(c.app(), *service));
  return json(nullptr);
}

Result<json> ingest_get_status(cmd::Ctx& c) {
  auto service = c.state<IngestStateWrapper>("state");
  ZV_TRY(auto s, ingest_status(*service));
  return json(s);
}

}  // namespace

// The handlers have internal linkage, so this table is the one way to reach them from outside.
void register_ingest_service_commands(cmd::Registry& r) {
  r.add("ingest_start_server", cmd::Mode::Async, &ingest_start_server);
  r.add("ingest_pause_server", cmd::Mode::Async, &ingest_pause_server);
  r.add("ingest_resume_server", cmd::Mode::Async, &ingest_resume_server);
  r.add("ingest_stop_server", cmd::Mode::Async, &ingest_stop_server);
  r.add("ingest_get_status", cmd::Mode::Sync, &ingest_get_status);
}

}  // namespace zv::ingest
