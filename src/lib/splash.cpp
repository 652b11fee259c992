/*
 * Splash hooks that create no window and register no commands.
 */
#include "shell.h"

namespace zv::shell {
Status create_splash(host::App, bool) { return {}; }
void register_splash_commands(cmd::Registry&) {}
}  // namespace zv::shell
