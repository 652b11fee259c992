// Known folders of the user and the machine, read from the environment on every call.
// Profile = $HOME, Pictures = XDG pictures folder or ~/Pictures, LocalAppData = $XDG_DATA_HOME
// (~/.local/share), RoamingAppData = $XDG_CONFIG_HOME (~/.config), ProgramData = $ProgramData
// when set, else /var/lib/zelvio-machine when writable, else RoamingAppData.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/result.h"

namespace zv::host {

namespace fs = std::filesystem;

// The identifier under which per-user folders are named.
inline constexpr const char* kAppIdentifier = "fr.zelvio.desktop";

Result<fs::path> profile_dir();
Result<fs::path> pictures_dir();
Result<fs::path> local_app_data_dir();
Result<fs::path> roaming_app_data_dir();
// The machine-wide program data folder, or nothing when none can be determined.
std::optional<fs::path> program_data_dir();
// The runtime folder for sockets and locks ($XDG_RUNTIME_DIR, else the private temporary root).
fs::path runtime_dir();

// The private per-user temporary root, ${TMPDIR:-/tmp}/zelvio-<uid>, created 0700 when missing.
// Refused ("dossier temporaire {path} : …") when it is a link, not a folder, or another user's;
// every temporary or scratch folder of the programs lies under it.
Result<fs::path> private_temp_dir();
// The headless bridge socket when none is named: zelvio-bridge.sock in $XDG_RUNTIME_DIR, else
// in the private temporary root; the folder is made owner-only (refused as above otherwise).
Result<fs::path> default_bridge_path();

// Per-application folders: LocalAppData/<id>, RoamingAppData/<id>, LocalAppData/<id>/logs,
// $XDG_CACHE_HOME/<id>. The resolver creates nothing.
Result<fs::path> app_local_data_dir();
Result<fs::path> app_data_dir();
Result<fs::path> app_log_dir();
Result<fs::path> app_cache_dir();
// The folder of the running program's resources: $ZELVIO_RESOURCE_DIR, else the program's
// folder.
Result<fs::path> resource_dir();
// The running program's path.
Result<fs::path> current_exe();

}  // namespace zv::host
