/*
 * Draws a set of patient photos as a PDF in one of several layouts and saves it.
 * render_presentation looks up the default title, creates the document, loads the fonts, then
 * hands the first page to one layout function; only the report layout adds pages of its own.
 * Footers come after the layout, once the page count is final, and the save follows them.
 * Positions are millimetres measured upward, so a smaller y is further down the page. Text that
 * belongs to one photo, such as a date or label, is drawn only when that photo could be placed.
 */
#include "pdf_document.h"
#include "pdf_reports.h"
#include "zelvio/core/time.h"

namespace zv::reports {
namespace {

using Photos = std::vector<PresentationPhoto>;

// The local day on which the file is made, so the same input gives a different header on another
// day.
std::string today() { return format_local_now("%d/%m/%Y"); }

// Shared by the layouts other than the report, which writes its own title block. With anonymize
// set the patient's name never reaches the page; report makes the same choice separately, so a
// change to this rule belongs in both places.
void draw_presentation_header(const PdfLayer& layer, const PresentationConfig& c) {
  if (c.cabinet_name) pdf_text(layer, *c.cabinet_name, 16, 15, 277, PdfFont::Bold);
  pdf_text(layer, "Patient: " + (c.anonymize ? std::string("Patient") : c.patient_name), 11, 15,
           267, PdfFont::Regular);
  pdf_text(layer, today(), 10, 170, 277, PdfFont::Regular);
  // A row of underscores serves as the rule under the header; the layouts place their content
  // below it.
  pdf_text(layer, std::string(85, '_'), 8, 15, 257, PdfFont::Regular);
}

void draw_presentation_footer(const PdfLayer& layer, const PresentationConfig& c) {
  if (!c.show_watermark) return;
  std::string text = "Créé avec Zelvio";
  if (c.practitioner_name) text += " - " + *c.practitioner_name;
  pdf_text(layer, text, 8, 15, 18, PdfFont::Regular);
}

// The first photo marked with the position wins and later duplicates are ignored; without a mark,
// the photo at fallback is taken. That index is not checked here, so the caller needs more than
// fallback photos, which render_presentation ensures by refusing this layout below two. The result
// refers into photos and must not outlive it.
const PresentationPhoto& pick(const Photos& photos, const char* position, std::size_t fallback) {
  for (const auto& p : photos)
    if (p.position && *p.position == position) return p;
  return photos[fallback];
}

void before_after(const PdfLayer& layer, const GeneratePresentationInput& in) {
  const PresentationConfig& c = in.config;
  const PresentationPhoto& before = pick(in.photos, "before", 0);
  const PresentationPhoto& after = pick(in.photos, "after", 1);
  draw_presentation_header(layer, c);
  // Both photos are 85 wide, at x 15 and 110: a gap of 10 between them, and a right edge at 195.
  if (pdf_add_image(layer, before.path, 15, 183.25f, 85)) {
    pdf_text(layer, "AVANT", 14, 15, 250, PdfFont::Bold);
    if (c.show_dates && before.date)
      pdf_text(layer, *before.date, 10, 15, 178.25f, PdfFont::Regular);
  }
  if (pdf_add_image(layer, after.path, 110, 183.25f, 85)) {
    pdf_text(layer, "APRÈS", 14, 110, 250, PdfFont::Bold);
    if (c.show_dates && after.date)
      pdf_text(layer, *after.date, 10, 110, 178.25f, PdfFont::Regular);
  }
  if (c.description) {
    pdf_text(layer, "Description", 12, 15, 158.25f, PdfFont::Bold);
    pdf_text(layer, *c.description, 10, 15, 150.25f, PdfFont::Regular);
  }
}

void pairs(const PdfLayer& layer, const GeneratePresentationInput& in) {
  draw_presentation_header(layer, in.config);
  // Two rows of two, so at most the first four photos are drawn. They pair up by list order, not
  // by position: 0 with 1, then 2 with 3, the second row 76 lower (image at 120, caption at 173).
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t first = 2 * k;
    if (first >= in.photos.size()) break;
    const float dy = 76.0f * float(k);
    if (pdf_add_image(layer, in.photos[first].path, 15, 196 - dy, 85))
      pdf_text(layer, "AVANT", 10, 15, 249 - dy, PdfFont::Bold);
    // With an odd count the last right-hand place stays empty: three photos leave the second row
    // with its left one alone.
    if (first + 1 < in.photos.size() &&
        pdf_add_image(layer, in.photos[first + 1].path, 110, 196 - dy, 85))
      pdf_text(layer, "APRÈS", 10, 110, 249 - dy, PdfFont::Bold);
  }
}

// Three entries: a fourth, 74 mm lower, would lie below the page's lower edge.
void timeline(const PdfLayer& layer, const GeneratePresentationInput& in) {
  draw_presentation_header(layer, in.config);
  for (std::size_t k = 0; k < in.photos.size() && k < 3; ++k) {
    // Each entry steps down by 74: the image at y 193, 119 and 45, its dot and date 27 higher at
    // 220, 146 and 72.
    const float y = 193.0f - 74.0f * float(k), t = 220.0f - 74.0f * float(k);
    // Even entries have the photo left of the dot and the date right of it; odd entries swap the
    // two sides.
    const bool even = k % 2 == 0;
    const PresentationPhoto& p = in.photos[k];
    // Drawn before the photo is tried, so an entry whose photo cannot be placed still shows its
    // dot.
    pdf_text(layer, "●", 12, 103, t, PdfFont::Regular);
    if (pdf_add_image(layer, p.path, even ? 15.0f : 115.0f, y, 48.6f) && p.date)
      pdf_text(layer, *p.date, 9, even ? 110.0f : 15.0f, t, PdfFont::Bold);
  }
}

void render_grid_presentation(const PdfLayer& layer, const GeneratePresentationInput& in,
                              int columns, int rows) {
  draw_presentation_header(layer, in.config);
  // Cells share 180 across and 227 up, with gaps of 5. For 3 × 3, w is (180 − 10) / 3 ≈ 56.67 and
  // h is (227 − 10) / 3 ≈ 72.33; for 2 × 2 they are 87.5 and 111. Only w is passed to
  // pdf_add_image; h just spaces the rows.
  const float w = (180.0f - 5.0f * float(columns - 1)) / float(columns);
  const float h = (227.0f - 5.0f * float(rows - 1)) / float(rows);
  // Photos beyond the last cell are not drawn; the grid stays on one page.
  for (std::size_t i = 0; i < in.photos.size() && i < std::size_t(columns * rows); ++i) {
    const float x = 15.0f + float(i % columns) * (w + 5.0f);
    // The lower edge of the image. For 2 × 2 the rows lie at 252 − 116 + 10 = 146 and 252 − 232 +
    // 10 = 30; the bottom label, 5 lower, is then at 25, still above the footer at 18.
    const float y = 252.0f - float(i / columns + 1) * (h + 5.0f) + 10.0f;
    const PresentationPhoto& p = in.photos[i];
    if (pdf_add_image(layer, p.path, x, y, w) && p.label)
      pdf_text(layer, *p.label, 8, x, y - 5, PdfFont::Regular);
  }
}

// Description lines below the first page's room go on pages inserted after it.
void report_description(PdfDocument& doc, PdfLayer layer, const PresentationConfig& c,
                        std::size_t& inserted) {
  // Going down from 154 by 6, the last line allowed sits exactly at 28, so the first page takes 22
  // lines; an inserted page starts at 274 and takes 42.
  float y = 154.0f;
  for (const std::string& line : wrap_description(*c.description)) {
    if (y < 28.0f) {
      // Index 1 + inserted puts each new page after the one inserted before it, which keeps the
      // text in order. layer is a copy, so the caller's first page handle stays as it was.
      layer = pdf_insert_page(doc, 1 + inserted++, "Page 1 (suite)");
      y = 274.0f;
    }
    pdf_text(layer, line, 10, 15, y, PdfFont::Regular);
    y -= 6.0f;
  }
}

void report(PdfDocument& doc, const PdfLayer& first, const GeneratePresentationInput& in) {
  const PresentationConfig& c = in.config;
  pdf_text(first, c.title ? *c.title : "Rapport d'Évolution", 24, 15, 252, PdfFont::Bold);
  pdf_text(first, "Patient: " + (c.anonymize ? std::string("Patient anonymisé") : c.patient_name),
           14, 15, 232, PdfFont::Regular);
  if (c.practitioner_name)
    pdf_text(first, "Praticien: " + *c.practitioner_name, 12, 15, 217, PdfFont::Regular);
  if (c.cabinet_name) pdf_text(first, *c.cabinet_name, 12, 15, 204, PdfFont::Regular);
  pdf_text(first, "Nombre de photos: " + std::to_string(in.photos.size()), 11, 15, 187,
           PdfFont::Regular);
  std::size_t inserted = 0;
  if (c.description) {
    pdf_text(first, "Description:", 12, 15, 167, PdfFont::Bold);
    report_description(doc, first, c, inserted);
  }
  // Nine photos to a page: 20 give pages of 9, 9 and 2, and an empty list gives none. The heading
  // shows g + 1 because the text page counts as the first.
  for (std::size_t start = 0, g = 1; start < in.photos.size(); start += 9, ++g) {
    const PdfLayer page = pdf_add_page(doc, "Photos " + std::to_string(g));
    pdf_text(page, "Galerie - Page " + std::to_string(g + 1), 14, 15, 274, PdfFont::Bold);
    // Cells start at x 15, 76.67 and 138.33 and at y 186.9, 109.57 and 32.23. A photo that cannot
    // be placed leaves its cell blank, and the others do not move up.
    for (std::size_t i = 0; i < 9 && start + i < in.photos.size(); ++i) {
      const float x = 15.0f + 61.6667f * float(i % 3);
      const float y = 257.0f - 77.3333f * float(i / 3 + 1) + 72.3333f - 65.1f;
      (void)pdf_add_image(page, in.photos[start + i].path, x, y, 56.6667f);
    }
  }
}

struct Layout {
  const char* title;
  const char* first_layer;
};

// A type not named here gets the before/after entry, in step with the last branch of
// render_presentation. A new type needs a case here, a branch there and a place in its known test.
Layout layout_of(const std::string& type) {
  if (type == "report") return {"Rapport Patient", "Page 1"};
  if (type == "grid_2x2" || type == "grid_3x3") return {"Galerie", "Grille"};
  if (type == "timeline") return {"Évolution", "Timeline"};
  if (type == "before_after_multi") return {"Comparaisons", "Comparaisons"};
  return {"Compte-rendu de traitement", "Avant/Après"};
}

}  // namespace

// Cuts the text into words, then fills each line with as many as fit. Line breaks count as plain
// white space, so paragraphs run together, and blank text gives no lines. A word of more than 70
// bytes is not cut but gets a line of its own.
std::vector<std::string> wrap_description(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Splits at ASCII white space and at the Unicode spaces that UTF-8 text may carry.
  static const char* const spaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 0;
    const char c = text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) skip = 1;
    for (const char* s : spaces) {
      const std::size_t n = std::char_traits<char>::length(s);
      // compare stops at the end of text, so a sequence cut short there simply does not match.
      if (!skip && text.compare(i, n, s) == 0) skip = n;
    }
    if (skip) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no promised content; clearing it makes it a reliable empty start
      // for the next word.
      word.clear();
      i += skip;
    } else {
      // Copying byte by byte splits no character of valid UTF-8, since each listed sequence begins
      // with a lead byte, which cannot occur inside another character.
      word += c;
      ++i;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : words) {
    if (line.empty()) {
      line = w;
    } else if (line.size() + w.size() <= 70) {
      // The test above counts bytes and leaves out the joining space: 35 + 35 still fits, 35 + 36
      // starts a new line. An accented letter usually takes two bytes, so such lines hold fewer
      // characters.
      line += ' ' + w;
    } else {
      lines.push_back(std::move(line));
      line = w;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The success flag is constant because a failed render returns an error instead of this object.
ordered_json PresentationResult::to_json() const {
  ordered_json j;
  j["outputPath"] = output_path;
  j["pageCount"] = page_count;
  j["success"] = true;
  return j;
}

Result<PresentationResult> render_presentation(const GeneratePresentationInput& in) {
  const std::string& type = in.presentation_type;
  // An unrecognised type is drawn as before/after, the one layout that needs two photos, since
  // pick may fall back to index 1. The others accept an empty list.
  const bool known = type == "report" || type == "grid_2x2" || type == "grid_3x3" ||
                     type == "timeline" || type == "before_after_multi";
  if (!known && in.photos.size() < 2) return fail("2 photos requises pour avant/après");
  const Layout l = layout_of(type);
  auto [doc, first] = pdf_new_document(in.config.title ? *in.config.title : l.title, l.first_layer);
  ZV_TRY_VOID(pdf_load_fonts(*doc));
  if (type == "report") {
    report(*doc, first, in);
  } else if (type == "grid_2x2") {
    render_grid_presentation(first, in, 2, 2);
  } else if (type == "grid_3x3") {
    render_grid_presentation(first, in, 3, 3);
  } else if (type == "timeline") {
    timeline(first, in);
  } else if (type == "before_after_multi") {
    pairs(first, in);
  } else {
    before_after(first, in);
  }
  // Has to follow the layout, so that pages the report added or inserted get their footer too.
  for (std::size_t p = 0; p < doc->page_count(); ++p)
    draw_presentation_footer(PdfLayer{doc.get(), p, 0}, in.config);
  // The output path is first used here; a failure before this point leaves an existing file there
  // untouched.
  ZV_TRY_VOID(pdf_save(*doc, in.output_path));
  return PresentationResult{in.output_path, std::uint32_t(doc->page_count())};
}

// The photo limits are information for the caller; render_presentation does not read this table
// and applies its own check and cut-offs.
ordered_json presentation_templates() {
  struct T {
    const char *id, *name, *description, *type;
    unsigned min, max;
  };
  static const T templates[] = {
      {"before_after_simple", "Avant/Après Simple", "Comparaison de 2 photos côte à côte",
       "before_after", 2, 2},
      {"before_after_multi", "Avant/Après Multiple", "Plusieurs comparaisons avant/après",
       "before_after_multi", 4, 12},
      {"grid_2x2", "Grille 2x2", "4 photos en grille", "grid2x2", 1, 4},
      {"grid_3x3", "Grille 3x3", "Jusqu'à 9 photos en grille", "grid3x3", 1, 9},
      {"timeline", "Timeline Évolution", "Photos en timeline chronologique", "timeline", 3, 12},
      {"report", "Rapport Complet", "Rapport multi-pages avec texte et photos", "report", 1, 20},
  };
  ordered_json out = ordered_json::array();
  for (const T& t : templates) {
    ordered_json j;
    j["id"] = t.id;
    j["name"] = t.name;
    j["description"] = t.description;
    j["presentationType"] = t.type;
    j["minPhotos"] = t.min;
    j["maxPhotos"] = t.max;
    j["previewUrl"] = nullptr;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace zv::reports
