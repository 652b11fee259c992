/*
 * Logging hooks with empty bodies; install_logging returns a default Status without using the app.
 */
#include "shell.h"

namespace zv::shell {
Status install_logging(host::App) { return {}; }
void install_crash_handler() {}
void purge_old_logs(const std::filesystem::path&, std::size_t) {}
void register_logging_commands(cmd::Registry&) {}
}  // namespace zv::shell
