/*
 * Returns the log text as an unchanged copy; the other four functions have empty bodies, so
 * calling them changes nothing.
 */
#include "shell.h"

namespace zv::shell {
std::string redact_deep_link_for_log(std::string_view text) { return std::string(text); }
void scan_command_line_deep_link(host::App, const std::vector<std::string>&) {}
void register_deep_link_listener(host::App) {}
void on_second_instance(host::App, const std::vector<std::string>&, const std::string&) {}
void register_deep_link_commands(cmd::Registry&) {}
}  // namespace zv::shell
