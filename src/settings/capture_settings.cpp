#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_capture_settings_commands(cmd::Registry&) {}

}  // namespace zv::settings
