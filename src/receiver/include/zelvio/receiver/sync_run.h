// A synchronisation of the open catalogue with the practitioner's practice server, and the
// command receiver_sync_now that starts one. Each call blocks until the run is over.
#pragma once

#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/cmd/command.h"
#include "zelvio/host/app.h"
#include "zelvio/receiver/pairing_store.h"
#include "zelvio/receiver/route.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

// One run against `target` (the pairing as reached): meta, push, pull page by page, parked
// rows, media and erasures, counts. Runs for one server wait for each other.
Result<SyncReport> run_receiver_sync(const host::App& app, catalog::CatalogState& state,
                                     const std::string& practitioner_id,
                                     const ReceiverPairing& target);

// Checks the pairing, resolves the route, runs, and explains a failure through the relay.
Result<SyncReport> receiver_sync_now(const host::App& app, catalog::CatalogState& state,
                                     const std::string& practitioner_id,
                                     const std::optional<RemoteParams>& remote);

void register_sync_commands(cmd::Registry& r);

}  // namespace zv::receiver
