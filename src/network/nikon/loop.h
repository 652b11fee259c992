// The per-camera event loop and the drain of the camera's transfer queue that it runs.
#pragma once

#include <unordered_set>

#include "state.h"
#include "transfer.h"

namespace zv::nikon {

// What a loop started right after a pairing needs to reconnect when the camera drops the link.
struct PostPairingContext {
  tcp::endpoint addr;
  ClientIdentity identity;
  std::chrono::steady_clock::time_point confirmed_at;
};

struct DrainInputs {
  PtpIpConnection& conn;
  const fs::path& upload;
  NikonStateImpl& state;
  const host::App& app;
  const std::unordered_set<std::uint32_t>& snapshot;
  LoopControl& ctl;
  std::uint32_t& counter;
};

// drain_nikon_buffer, then close_buffer_recovery.
Aw<void> run_buffer_drain(DrainInputs in);
// Ends a recovery still marked in the state: logs it and emits "nikon-buffer-idle".
void close_buffer_recovery(NikonStateImpl& state, const host::App& app);

// Spawns the loop on the state's I/O context and registers its handle (dropping, and thereby
// stopping, a handle still there).
void start_nikon_event_loop(const host::App& app, NikonStateImpl& state, ConnectionPtr conn,
                            fs::path upload, std::optional<PostPairingContext> ctx);
// Stops the loop: flag, signal, at most the stop grace, then abort. True when it aborted.
// Blocks: never call it on the I/O thread.
bool stop_nikon_event_loop(NikonStateImpl& state, EventLoopHandle handle);

}  // namespace zv::nikon
