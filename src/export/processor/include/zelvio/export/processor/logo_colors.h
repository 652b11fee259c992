// The practice logo's colours and PNG data URLs, for e-mails, reports and the colour palette the
// user interface proposes. Stateless; touches no file but the logo read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::export_processor {

struct ProcessedLogo {
  std::vector<std::string> colors;
  std::string footer_base64;  // PNG data URL, at most 16 pixels high
  std::string cover_base64;   // PNG data URL, at most 120 pixels high

  ordered_json to_json() const;  // colors, footerBase64, coverBase64
};

// One to five "#rrggbb" texts, most frequent first, of the logo file (format by extension).
// Fails with "Erreur chargement image: " + reason.
Result<std::vector<std::string>> extract_logo_colors_from_file(const std::string& path);

// The logo file as "data:image/png;base64,…" no taller than max_height (never enlarged). Fails
// with "Erreur chargement image: " or "Erreur encodage PNG: " + reason ("image vide" for a
// max_height of 0 or a computed width of 0).
Result<std::string> logo_file_to_data_url(const std::string& path, std::uint32_t max_height);

// A logo held as Base64 text (a data URL of any media type is cut after its first comma): its
// colours and data URLs 16 and 120 pixels high. Fails with "Erreur décodage base64: ",
// "Erreur chargement image: " or "Erreur encodage PNG: " + reason.
Result<ProcessedLogo> process_logo_from_base64(std::string_view image_base64);

// extract_logo_colors, logo_to_base64, process_logo_base64.
void register_commands(cmd::Registry& r);

}  // namespace zv::export_processor
