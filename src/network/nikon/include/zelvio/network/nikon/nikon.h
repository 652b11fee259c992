// Nikon cameras over Wi-Fi (PTP/IP): pairing, discovery, reconnection, the per-camera event
// loop that brings pictures into the open session, and the picture buffer of the catalogue.
//
// The shell registers one NikonState (after SignalingServerState) and the commands below;
// everything else of the folder is private.
#pragma once

#include <memory>

#include "zelvio/cmd/command.h"

namespace zv::nikon {

struct NikonStateImpl;

// What the application knows of its one camera link, and the subsystem's I/O context (one
// thread) on which every camera exchange runs. Lives until the process ends.
struct NikonState {
  NikonState();
  ~NikonState();
  NikonState(const NikonState&) = delete;
  NikonState& operator=(const NikonState&) = delete;
  std::unique_ptr<NikonStateImpl> impl;
};

std::shared_ptr<NikonState> new_nikon_state();

// nikon_status, nikon_disconnect, the pairing, profile, buffer, scan, reconnect, buffer
// import and client identity commands.
void register_commands(cmd::Registry& r);

}  // namespace zv::nikon
