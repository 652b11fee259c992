#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_ui_settings_commands(cmd::Registry&) {}

}  // namespace zv::settings

#include "zelvio/settings/ui_settings.h"

namespace zv::settings {
UiSettings get_ui_settings() { return {}; }
}  // namespace zv::settings
