#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_system_info_commands(cmd::Registry&) {}

}  // namespace zv::settings

#include "zelvio/settings/system_info.h"

namespace zv::settings {
void log_system_info() {}
}  // namespace zv::settings
