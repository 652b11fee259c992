#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_vdds_settings_commands(cmd::Registry&) {}

}  // namespace zv::settings
