// The commands of the settings folder, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::settings {

void register_commands(cmd::Registry& r);

// One per file of the folder; register_commands calls them all.
void register_ui_settings_commands(cmd::Registry& r);
void register_proxy_settings_commands(cmd::Registry& r);
void register_capture_settings_commands(cmd::Registry& r);
void register_vdds_settings_commands(cmd::Registry& r);
void register_pdf_export_settings_commands(cmd::Registry& r);
void register_keyboard_shortcuts_commands(cmd::Registry& r);
void register_credentials_commands(cmd::Registry& r);
void register_system_info_commands(cmd::Registry& r);
void register_perf_trace_commands(cmd::Registry& r);
void register_explorer_commands(cmd::Registry& r);

}  // namespace zv::settings
