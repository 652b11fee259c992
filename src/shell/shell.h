// Private interfaces between the shell's files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/deep_link_redaction.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/host/builder.h"

namespace zv::shell {

inline constexpr const char* kRootTarget = "zelvio_lib";
// Every web view of the process takes the same browser arguments (the splash and "main").
inline constexpr const char* kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,WebRtcHideLocalIpsWithMdns "
    "--enable-benchmarking";

// setup.cpp
Status setup_application(host::App app, const std::vector<std::string>& argv);
// Builds the camera subsystem's shared states (FTP server, hot folder); starts nothing.
void register_camera_states(host::App app);

// logging.cpp
// Adds the log file and the page as outputs of the log; fails only when the log cannot be set up.
Status install_logging(host::App app);
void install_crash_handler();
void purge_old_logs(const std::filesystem::path& dir, std::size_t keep);
void register_logging_commands(cmd::Registry& r);

// splash.cpp
// Creates the hidden splash window and starts its watchdog.
Status create_splash(host::App app, bool splash_foreground);
void register_splash_commands(cmd::Registry& r);

// deep_link.cpp
void scan_command_line_deep_link(host::App app, const std::vector<std::string>& argv);
void register_deep_link_listener(host::App app);
void on_second_instance(host::App app, const std::vector<std::string>& argv,
                        const std::string& cwd);
void register_deep_link_commands(cmd::Registry& r);

// restart.cpp
void register_restart_commands(cmd::Registry& r);

// get_system_info, which reads the GPU and catalogue states.
void register_system_info_command(cmd::Registry& r);

// plugins.cpp: the platform plugins, in their order.
std::vector<host::Plugin> platform_plugins(const std::vector<std::string>& argv);

}  // namespace zv::shell
