#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_pdf_export_settings_commands(cmd::Registry&) {}

}  // namespace zv::settings
