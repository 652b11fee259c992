/*
 * Single entry point that passes one command registry to each report feature, so their commands
 * are registered together.
 */
#include "zelvio/export/reports/reports.h"

namespace zv::reports {

void register_commands(cmd::Registry& r) {
  register_pdf_commands(r);
  register_pdf_engine_commands(r);
  register_export_settings_commands(r);
  register_board_commands(r);
  register_clipboard_commands(r);
  register_alignment_commands(r);
}

}  // namespace zv::reports
