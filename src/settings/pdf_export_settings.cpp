/*
 * Loads and stores the PDF export record as one JSON file, and exposes both operations as
 * commands. A read goes from config_dir through the file to from_json; an update goes through
 * to_json and replaces the file as a whole, so callers must pass a complete record, not just the
 * changed fields. No copy is held in memory between calls.
 */
#include "zelvio/settings/pdf_export_settings.h"

#include "settings_file.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::settings::pdf_export_settings";
constexpr const char* kFileName = "pdf_export_settings.json";

Result<ordered_json> cmd_get_pdf_export_config(cmd::Ctx&) {
  ZV_TRY(PdfExportConfig config, get_pdf_export_config());
  return to_answer(config.to_json());
}

Result<ordered_json> cmd_update_pdf_export_config(cmd::Ctx& c) {
  auto config = c.req<PdfExportConfig>("config");
  ZV_TRY(PdfExportConfig stored, update_pdf_export_config(config));
  return to_answer(stored.to_json());
}

}  // namespace

Result<PdfExportConfig> PdfExportConfig::from_json(const json& j) {
  PdfExportConfig c;
  FieldReader r(j, "struct PdfExportConfig");
  r.req("cabinetName", c.cabinet_name)
      .req("practitionerName", c.practitioner_name)
      .req("lastPatientName", c.last_patient_name)
      .req("logoPath", c.logo_path)
      .req("logoBase64", c.logo_base64)
      .req("logoCoverBase64", c.logo_cover_base64)
      .req("colorPalette", c.color_palette)
      .req("titleTemplate", c.title_template);
  return r.finish(std::move(c));
}

ordered_json PdfExportConfig::to_json() const {
  // An absent logo is written as null rather than left out, so the file has the same eight keys
  // whatever is set.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j = ordered_json::object();
  j["cabinetName"] = cabinet_name;
  j["practitionerName"] = practitioner_name;
  j["lastPatientName"] = last_patient_name;
  j["logoPath"] = opt(logo_path);
  j["logoBase64"] = opt(logo_base64);
  j["logoCoverBase64"] = opt(logo_cover_base64);
  j["colorPalette"] = color_palette;
  j["titleTemplate"] = title_template;
  return j;
}

Result<PdfExportConfig> get_pdf_export_config() {
  ZV_TRY(auto dir, config_dir());
  const auto path = dir / kFileName;
  // Tested before loading, so that a first run gets the defaults instead of a read error.
  if (!settings_file_exists(path)) return PdfExportConfig{};
  auto loaded = load_settings_record<PdfExportConfig>(path);
  if (!loaded) return fail("Erreur lecture config: " + loaded.error());
  // The outer Result covered reading the file; this inner one covers its content, hence the two
  // different messages.
  Result<PdfExportConfig> config = std::move(loaded).value();
  if (!config) return fail("Erreur parsing config: " + config.error());
  return config;
}

Result<PdfExportConfig> update_pdf_export_config(const PdfExportConfig& config) {
  ZV_TRY(auto dir, config_dir());
  auto st = write_settings_text(dir / kFileName, settings_text(config.to_json()));
  if (!st) return fail("Erreur écriture config: " + st.error());
  ZV_INFO(kTarget, "[PdfExportSettings] Configuration sauvegardée");
  // Answers the record as it was passed in, without reading the file back; reached only once the
  // write has succeeded.
  return config;
}

void register_pdf_export_settings_commands(cmd::Registry& r) {
  r.add("get_pdf_export_config", cmd::Mode::Sync, &cmd_get_pdf_export_config);
  r.add("update_pdf_export_config", cmd::Mode::Sync, &cmd_update_pdf_export_config);
}

}  // namespace zv::settings
