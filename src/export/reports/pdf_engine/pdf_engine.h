// The HTML preview: a fragment and a style sheet wrapped into one document, the last one kept.
#pragma once

#include <string>

#include "zelvio/export/reports/reports.h"

namespace zv::reports {

inline constexpr const char* kPdfExportFinalRefusal =
    "Export PDF de présentation patient désactivé : moteur retiré (dépendance GPL). Feature en "
    "pause — voir TODO(pdf-presentation) dans pdf_engine.";

// The nine-line document; css and html inserted as they are.
std::string build_preview_document(const std::string& html, const std::string& css);
// The remembered document when its key is that of html + css, else a new one, remembered.
std::string pdf_preview_generate(PdfEngineState& state, const std::string& html,
                                 const std::string& css);

}  // namespace zv::reports
