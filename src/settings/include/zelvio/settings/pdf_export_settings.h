// The PDF branding and prefill record of this machine (pdf_export_settings.json in the
// configuration folder).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

// Texts are kept as given: the Base64 images and colour texts are opaque here. A
// default-constructed record is the one answered when no file exists.
struct PdfExportConfig {
  std::string cabinet_name;                                   // "cabinetName"
  std::string practitioner_name;                              // "practitionerName"
  std::string last_patient_name;                              // "lastPatientName"
  std::optional<std::string> logo_path;                       // "logoPath"
  std::optional<std::string> logo_base64;                     // "logoBase64"
  std::optional<std::string> logo_cover_base64;               // "logoCoverBase64"
  std::vector<std::string> color_palette;                     // "colorPalette"
  std::string title_template = "Compte-rendu de traitement";  // "titleTemplate"

  // The three logo keys may be missing or null; every other key is required.
  static Result<PdfExportConfig> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const PdfExportConfig&) const = default;
};

// The stored record, or the defaults when the file cannot be found; nothing is written.
// Fails with the configuration folder's message, "Erreur lecture config: …" or
// "Erreur parsing config: …". Any thread (the export queue reads it from its task).
Result<PdfExportConfig> get_pdf_export_config();
// Replaces the whole file with `config` and answers it; fails with the configuration folder's
// message or "Erreur écriture config: …".
Result<PdfExportConfig> update_pdf_export_config(const PdfExportConfig& config);

}  // namespace zv::settings
