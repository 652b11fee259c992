// The receiving service: the switch the user interface turns on for a session and one
// acquisition method, then pauses, resumes and stops. It opens no socket of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/ingest/ingest_state.h"

namespace zv::ingest {

// The phone server's side of a reception by phone, registered by that server: its capture
// session switched on, and the phone released. Each returns at once.
struct PhoneReceptionState {
  std::function<void()> start_capture_session;
  std::function<void()> release_phone;
  std::function<std::uint16_t()> port;  // the one phones reach it on
};

// 9001 for "mobile", 0 for "ccapi", 25100 otherwise (exact, case-sensitive). A start's answer
// gives the phone server's own port instead of 9001 when that server is registered.
std::uint16_t ingest_method_port(const std::string& method);

// The local IPv4 address the system would route outwards from, or nothing.
std::optional<std::string> detect_local_ip();

// {"address", "port", "method"}, or a message.
Result<ordered_json> ingest_start(const host::App& app, IngestStateWrapper& service,
                                  catalog::CatalogState& catalog, const std::string& method,
                                  const std::string& session_id, const std::string& patient_id);
Status ingest_pause(const host::App& app, IngestStateWrapper& service);
Status ingest_resume(const host::App& app, IngestStateWrapper& service);
Status ingest_stop(const host::App& app, IngestStateWrapper& service);
// "stopped", "starting", "running" or "paused".
Result<std::string> ingest_status(IngestStateWrapper& service);

}  // namespace zv::ingest
