#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_proxy_settings_commands(cmd::Registry&) {}

}  // namespace zv::settings

#include "zelvio/settings/proxy_settings.h"

namespace zv::settings {
void spawn_startup_proxy_alignment(host::App) {}
}  // namespace zv::settings
