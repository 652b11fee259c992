// The proxy settings of this machine (proxy_settings.json).
#pragma once

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::settings {

// Starts the task that aligns the proxy size with the screen at start-up and logs its outcome.
void spawn_startup_proxy_alignment(host::App app);

}  // namespace zv::settings
