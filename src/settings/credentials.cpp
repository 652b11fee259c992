#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_credentials_commands(cmd::Registry&) {}

}  // namespace zv::settings
