/*
 * The restart hook, which leaves the registry as it was.
 */
#include "shell.h"

namespace zv::shell {
void register_restart_commands(cmd::Registry&) {}
}  // namespace zv::shell
