#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_explorer_commands(cmd::Registry&) {}

}  // namespace zv::settings
