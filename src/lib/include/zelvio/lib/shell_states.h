// Shared states owned by the application shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/sync.h"
#include "zelvio/envoi/package_argument.h"

namespace zv::shell {

// A zelvio:// link received at start or later, until the page takes it.
struct StartupDeepLinkState {
  Mutex<std::optional<std::string>> url;
};

using envoi::EnvoiDemarrage;

struct SignalingServer {
  bool running = false;
};
// The phone server's signaling flag, behind an asynchronous read-write lock.
struct SignalingServerState {
  AsyncRwLock<SignalingServer> inner;
};

}  // namespace zv::shell
