/*
 * Lays out the comparison, grid and evolution reports on A4 pages at fixed millimetre positions.
 * Each one opens a document, loads the fonts, writes the heading, announces its photos, places
 * them and adds the footer before saving. Announcing has to come before placing to be of use. A
 * photo that cannot be placed does not fail the report, whereas a failed save does. The layers
 * point into the document, which lives until the function returns.
 */
#include "pdf_reports.h"

#include <cstdint>

#include "pdf_document.h"

namespace zv::reports {
namespace {

void footer(const PdfLayer& layer, const PdfExportParams& config) {
  pdf_text(layer, "Généré le " + config.date + " - Créé avec Zelvio", 8, 15, 18, PdfFont::Regular);
}

void title_and_patient(const PdfLayer& layer, const PdfExportParams& config) {
  pdf_text(layer, config.title, 20, 15, 277, PdfFont::Bold);
  pdf_text(layer, "Patient : " + config.patient_name, 12, 15, 267, PdfFont::Regular);
}

Result<std::string> save(PdfDocument& doc, const PdfExportParams& config) {
  ZV_TRY_VOID(pdf_save(doc, config.output_path));
  return config.output_path;
}

struct GridShape {
  int cols, rows;
};

// Columns come first in the name: "1x4" is one column of four rows.
GridShape grid_shape(const std::string& layout) {
  if (layout == "3x3") return {3, 3};
  if (layout == "1x4") return {1, 4};
  if (layout == "2x3") return {2, 3};
  return {2, 2};
}

// The photos about to be placed, announced so that they are decoded and deflated together.
void prepare_first(PdfDocument& doc, const std::vector<PdfGridPhoto>& photos, std::size_t n) {
  std::vector<std::string> paths;
  // `n` has to match the limit of the caller's placing loop, so that no photo is decoded without
  // being drawn.
  for (std::size_t i = 0; i < photos.size() && i < n; ++i) paths.push_back(photos[i].path);
  pdf_prepare_images(doc, paths);
}

}  // namespace

Result<std::string> generate_comparison_pdf(
    const PdfExportParams& config, const std::string& before_path, const std::string& after_path,
    const std::string& before_date, const std::string& after_date, const std::string& label) {
  auto [doc, layer] = pdf_new_document(config.title, "Comparaison");
  ZV_TRY_VOID(pdf_load_fonts(*doc));
  title_and_patient(layer, config);
  if (config.practitioner_name)
    pdf_text(layer, "Praticien : " + *config.practitioner_name, 10, 15, 260, PdfFont::Regular);
  pdf_text(layer, "Comparaison : " + label, 16, 15, 242, PdfFont::Bold);
  pdf_prepare_images(*doc, {before_path, after_path});
  // The caption is written only if its photo went in. The columns start at 15 and 110 and are 85
  // wide, which leaves 10 mm between them and 15 mm at the right edge.
  if (pdf_add_image(layer, before_path, 15, 168.25f, 85))
    pdf_text(layer, "AVANT - " + before_date, 10, 15, 162.25f, PdfFont::Regular);
  if (pdf_add_image(layer, after_path, 110, 168.25f, 85))
    pdf_text(layer, "APRÈS - " + after_date, 10, 110, 162.25f, PdfFont::Regular);
  footer(layer, config);
  return save(*doc, config);
}

Result<std::string> generate_grid_pdf(const PdfExportParams& config,
                                      const std::vector<PdfGridPhoto>& photos,
                                      const std::string& layout) {
  auto [doc, layer] = pdf_new_document(config.title, "Grille");
  ZV_TRY_VOID(pdf_load_fonts(*doc));
  const auto [cols, rows] = grid_shape(layout);
  // The cells fill the page between the patient line and the footer, each a photo box with
  // its caption's line under it: no photo runs out of its box, whatever its shape, and no
  // caption reaches the next row or the footer.
  constexpr float kTop = 255, kBottom = 25, kGap = 5, kRowGap = 4, kCaptionLine = 6;
  // For "2x2" the box is (180 - 5) / 2 = 87.5 wide and (230 - 4) / 2 - 6 = 107 high; 180 is the
  // page width less 15 mm on each side.
  const float cw = (180.0f - kGap * float(cols - 1)) / float(cols);
  const float ch = (kTop - kBottom - kRowGap * float(rows - 1)) / float(rows) - kCaptionLine;
  title_and_patient(layer, config);
  const std::size_t cells = std::size_t(cols) * std::size_t(rows);
  prepare_first(*doc, photos, cells);
  for (std::size_t i = 0; i < photos.size() && i < cells; ++i) {
    const float x = 15.0f + float(i % cols) * (cw + kGap);
    // y is the box's lower edge, counted down from kTop. In "2x2", photo 2 is in row 1: 255 - 117
    // - 107 = 31, and its 6 mm caption line ends at kBottom, 25.
    const float y = kTop - float(i / cols) * (ch + kCaptionLine + kRowGap) - ch;
    const PdfGridPhoto& p = photos[i];
    if (!pdf_add_image_in_box(layer, p.path, x, y, cw, ch)) continue;  // its cell stays empty
    pdf_text(layer, p.label ? *p.label + " - " + p.date : p.date, 8, x, y - 4.5f, PdfFont::Regular);
  }
  footer(layer, config);
  return save(*doc, config);
}

Result<std::string> generate_evolution_pdf(const PdfExportParams& config,
                                           const std::vector<PdfSessionSummary>& sessions,
                                           const std::vector<PdfGridPhoto>& photos) {
  auto [doc, layer] = pdf_new_document(config.title, "Évolution");
  ZV_TRY_VOID(pdf_load_fonts(*doc));
  title_and_patient(layer, config);
  pdf_text(layer, "Rapport d'évolution", 18, 15, 242, PdfFont::Bold);
  pdf_text(layer, "Nombre de séances : " + std::to_string(sessions.size()), 11, 15, 227,
           PdfFont::Regular);
  // 64 bits: many large counts must not wrap around.
  std::int64_t total = 0;
  for (const auto& s : sessions) total += s.photo_count;
  pdf_text(layer, "Total de photos : " + std::to_string(total), 11, 15, 219, PdfFont::Regular);
  pdf_text(layer, "Historique des séances", 14, 15, 204, PdfFont::Bold);
  // The list stops at 15 lines, the last at 196 - 84 = 112 mm; both totals above cover all the
  // sessions.
  for (std::size_t i = 0; i < sessions.size() && i < 15; ++i) {
    const auto& s = sessions[i];
    std::string line = "• " + s.date + " - " + std::to_string(s.photo_count) + " photos";
    if (s.notes) line += " - " + *s.notes;
    pdf_text(layer, line, 10, 20, 196.0f - 6.0f * float(i), PdfFont::Regular);
  }
  footer(layer, config);
  // Without photos the report stays at one page.
  if (!photos.empty()) {
    const PdfLayer gallery = pdf_add_page(*doc, "Photos");
    pdf_text(gallery, config.title, 16, 15, 277, PdfFont::Bold);
    pdf_text(gallery, "Galerie photos", 12, 15, 267, PdfFont::Regular);
    prepare_first(*doc, photos, 9);
    for (std::size_t i = 0; i < photos.size() && i < 9; ++i) {
      // Three columns of 56.67 mm with 5 mm between them fill 180 mm. Photo 4 is in column 1, row
      // 1: x = 76.67, y = 94.33.
      const float x = 15.0f + float(i % 3) * 61.666668f;
      const float y = 252.0f - 72.333336f - float(i / 3) * 85.333336f;
      (void)pdf_add_image(gallery, photos[i].path, x, y, 56.666668f);
    }
    footer(gallery, config);
  }
  return save(*doc, config);
}

}  // namespace zv::reports
