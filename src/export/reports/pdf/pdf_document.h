// A4 portrait documents for the reports and presentations: text lines in the two standard
// fonts (Helvetica and Helvetica-Bold, referenced, not embedded, WinAnsi-encoded), photo files
// placed at a width, one named layer per page, the document title, and the finished file.
// Positions are millimetres from the page's lower-left corner; font sizes are points.
//
// A document belongs to the one thread that builds it; photos are decoded and deflated a band of
// rows at a time when placed (or ahead, when announced) into a scratch file that the finished
// file copies them from, so a document never holds a whole decoded JPEG photo.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::reports {

inline constexpr float kPageWidthMm = 210.0f;
inline constexpr float kPageHeightMm = 297.0f;

class PdfDocument;

// Where drawing goes: the layer of one page of one document.
struct PdfLayer {
  PdfDocument* doc = nullptr;
  std::size_t page = 0;
  std::size_t layer = 0;
};

enum class PdfFont { Regular, Bold };

struct PdfFonts {
  PdfFont regular = PdfFont::Regular;
  PdfFont bold = PdfFont::Bold;
};

// The text in WinAnsiEncoding: "●" becomes "•", other characters the fonts lack "?".
std::string winansi_encode(std::string_view utf8);

class PdfDocument {
 public:
  struct Impl;
  PdfDocument();
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  std::size_t page_count() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A new document with one page and its layer.
std::pair<std::unique_ptr<PdfDocument>, PdfLayer> pdf_new_document(const std::string& title,
                                                                   const std::string& first_layer);
// Registers Helvetica, then Helvetica-Bold. "Erreur police: " or "Erreur police bold: " + cause.
Result<PdfFonts> pdf_load_fonts(PdfDocument& doc);
// One line, baseline starting at (x, y); no wrapping or clipping.
void pdf_text(const PdfLayer& layer, std::string_view text, float size_pt, float x_mm, float y_mm,
              PdfFont font);
// The image file (format from its extension, pixels as stored, alpha dropped) as full-size
// 8-bit RGB with interpolation, drawn width_mm wide with its lower-left corner at (x, y).
// "Erreur chargement image: " + cause; the layer is then unchanged.
Status pdf_add_image(const PdfLayer& layer, const std::string& path, float x_mm, float y_mm,
                     float width_mm);
// Where a photo went on its page, in millimetres.
struct PdfPlaced {
  float x = 0, y = 0, width = 0, height = 0;
};
// The image file as pdf_add_image reads it, drawn as large as fits the box of `width_mm` ×
// `height_mm` whose lower-left corner is (x, y), from that corner. The same failure as
// pdf_add_image, which leaves the layer unchanged.
Result<PdfPlaced> pdf_add_image_in_box(const PdfLayer& layer, const std::string& path, float x_mm,
                                       float y_mm, float width_mm, float height_mm);
// Starts decoding and deflating these photos on a few threads, in this order, for the
// pdf_add_image calls that will follow; their outcome is the same as without.
void pdf_prepare_images(PdfDocument& doc, const std::vector<std::string>& paths);
// A page appended after the last one, with one layer of that name.
PdfLayer pdf_add_page(PdfDocument& doc, const std::string& layer_name);
// A page inserted before page `at` (the later pages move up by one).
PdfLayer pdf_insert_page(PdfDocument& doc, std::size_t at, const std::string& layer_name);
// Writes the file under a temporary name in its folder, then renames it over `path`, so a
// failure leaves the old file or none. The folder must exist. "Erreur création fichier: " or
// "Erreur sauvegarde PDF: " + cause.
Status pdf_save(PdfDocument& doc, const std::string& path);

}  // namespace zv::reports
