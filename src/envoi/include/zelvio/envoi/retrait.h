// Picking up a case by its code through the relay: the manifest, rows and originals are
// fetched from the sender's practice server into a reception folder (resumed after a cut),
// assembled into an ordinary package file and imported. The server is trusted only because
// its certificate matches the code's check part.
#pragma once

#include <atomic>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/receiver/client.h"
#include "zelvio/tunnel/tunnel.h"

namespace zv::envoi {

// Raised by envoi_retrait_annuler, lowered when a pickup starts; one for the process.
std::atomic<bool>& pickup_cancel_flag();

// The user's sentence for a refusal of the sender's server (status outside 2xx).
std::string read_pickup_refusal(const receiver::HttpResponse& answer, long status);
// The user's sentence for a request that got no (whole) answer; may log one warn line.
std::string explain_pickup_failure(const tunnel::TunnelHandle& tunnel,
                                   const receiver::HttpError& e);
// The relay's refusal reason as the user reads it.
std::string relay_refusal_message(const std::string& reason);

// At the program's start: what killed package builds left in the reception folders (the
// downloads they hold are kept, for the pickup to resume).
void remove_abandoned_pickup_builds();

// One whole pickup; the answer is the import's result followed by "emetteur". Blocks.
Result<ordered_json> pickup_envoi(const host::App& app, const std::string& code,
                                  const std::string& relay);

}  // namespace zv::envoi
