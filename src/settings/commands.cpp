#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_commands(cmd::Registry& r) {
  register_ui_settings_commands(r);
  register_proxy_settings_commands(r);
  register_capture_settings_commands(r);
  register_vdds_settings_commands(r);
  register_pdf_export_settings_commands(r);
  register_keyboard_shortcuts_commands(r);
  register_credentials_commands(r);
  register_system_info_commands(r);
  register_perf_trace_commands(r);
  register_explorer_commands(r);
}

}  // namespace zv::settings
