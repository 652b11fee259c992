#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_keyboard_shortcuts_commands(cmd::Registry&) {}

}  // namespace zv::settings
