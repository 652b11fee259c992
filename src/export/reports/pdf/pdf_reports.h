// The PDF reports and presentations: the bodies of the eight PDF commands. Each builds its whole
// document in memory, writes it at the given path and answers that path, or a French message.
// Synchronous, no shared state; photo files are only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf_records.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::reports {

Result<std::string> generate_comparison_pdf(
    const PdfExportParams& config, const std::string& before_path, const std::string& after_path,
    const std::string& before_date, const std::string& after_date, const std::string& label);
// Layouts "2x2", "3x3", "1x4" and "2x3"; any other text is 2 × 2.
Result<std::string> generate_grid_pdf(const PdfExportParams& config,
                                      const std::vector<PdfGridPhoto>& photos,
                                      const std::string& layout);
Result<std::string> generate_evolution_pdf(const PdfExportParams& config,
                                           const std::vector<PdfSessionSummary>& sessions,
                                           const std::vector<PdfGridPhoto>& photos);

struct PresentationResult {
  std::string output_path;
  std::uint32_t page_count = 0;
  ordered_json to_json() const;  // outputPath, pageCount, success
};
Result<PresentationResult> render_presentation(const GeneratePresentationInput& input);

// The six templates, in their fixed order.
ordered_json presentation_templates();

// The report description's lines: words joined while a line stays within 70 bytes.
std::vector<std::string> wrap_description(const std::string& text);

}  // namespace zv::reports
