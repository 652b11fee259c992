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

}  // namespace zv::shell
