// Reports, boards and PDF: PDF reports and presentations, the HTML preview engine, the
// catalogue-wide export settings, composite boards and their previews, clipboard copies and the
// before/after alignments. What other folders use: the command registration and the shared
// state of the HTML preview.
#pragma once

#include <optional>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/core/sync.h"

namespace zv::reports {

// The last HTML preview built: the key (SHA-256 of html then css, lower-case hex) and the
// document. Registered empty at start-up; lives until the process ends.
struct PdfEngineCache {
  std::optional<std::string> cached_key;
  std::string cached_document;
};
struct PdfEngineState {
  AsyncMutex<PdfEngineCache> inner;
};

// The eighteen commands of reports, boards and PDF.
void register_commands(cmd::Registry& r);

// Per area, called by register_commands.
void register_pdf_commands(cmd::Registry& r);
void register_pdf_engine_commands(cmd::Registry& r);
void register_export_settings_commands(cmd::Registry& r);
void register_board_commands(cmd::Registry& r);
void register_clipboard_commands(cmd::Registry& r);
void register_alignment_commands(cmd::Registry& r);

}  // namespace zv::reports
