// The hot folder: while it is on, image files that other software writes into a folder (or any
// folder below it) are imported into a session once they are whole, then deleted. Its shared
// state and its four commands (hotfolder_start, hotfolder_stop, hotfolder_get_status,
// hotfolder_refresh_session_timestamp).
//
// ZELVIO_HOTFOLDER_TIME_SCALE (a percentage, 100 by default) shortens every wait of the watcher
// and of the per-file checks, for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zelvio/core/sync.h"
#include "zelvio/core/time.h"
#include "zelvio/host/app.h"

namespace zv::cmd {
class Registry;
}

namespace zv::hotfolder {

class HotFolderWatcher;  // a running watcher task
class HotFolderRuntime;  // the io_context where the watcher and the per-file tasks run

struct HotFolder {
  host::App app;
  std::optional<std::filesystem::path> watch_folder;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::shared_ptr<HotFolderWatcher> watcher_task;
  std::optional<SysTime> session_start_time;
  bool running = false;
};

struct HotFolderState {
  AsyncRwLock<HotFolder> inner;
  std::shared_ptr<HotFolderRuntime> runtime;
};

std::shared_ptr<HotFolderState> new_hotfolder_state(host::App app);

void register_commands(cmd::Registry& r);

}  // namespace zv::hotfolder
