// The desktop application's run step: builds the application (plugins, shared states, the
// preview scheme, the command dispatcher, setup) and runs its event loop.
#pragma once

#include <string>
#include <vector>

#include "zelvio/host/frontend.h"

namespace zv::shell {

struct RunArgs {
  std::vector<std::string> argv;  // program path first
  std::string bridge_path;        // bridge socket (--bridge or ZELVIO_BRIDGE)
  host::FrontendChoice frontend = host::FrontendChoice::Auto;  // --frontend
  host::DesktopOpener desktop;                                 // empty: headless only
};

// Returns the process's exit code: 0 after a normal end or a hand-over to a running instance,
// 101 after a fatal start-up error (written on standard error).
int run(const RunArgs& args);

}  // namespace zv::shell
