/*
 * Reads and writes the settings for sending photos, and offers both as commands. A read goes from
 * the file through from_json() and falls back on one of two records: plain defaults when there is
 * no file, or defaults with auto_send off when the file is there but unusable. An update writes
 * the whole record through to_json(), then logs it. Nothing is kept between calls, so each read
 * goes back to the disk.
 */
#include "zelvio/settings/vdds_settings.h"

#include <string_view>

#include "settings_file.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::settings::vdds_settings";
constexpr const char* kFileName = "vdds_settings.json";

constexpr std::pair<AutoSendMoment, const char*> kMomentNames[] = {
    {AutoSendMoment::EachPhoto, "eachPhoto"},
    {AutoSendMoment::CaptureEnd, "captureEnd"},
    {AutoSendMoment::SessionExit, "sessionExit"}};
// For the log line only; the file's spellings are in kMomentNames, and a new moment needs an entry
// in both tables.
constexpr std::pair<AutoSendMoment, const char*> kMomentLogNames[] = {
    {AutoSendMoment::EachPhoto, "EachPhoto"},
    {AutoSendMoment::CaptureEnd, "CaptureEnd"},
    {AutoSendMoment::SessionExit, "SessionExit"}};

// The record for a file that exists but cannot be used.
VddsSettings unreadable_defaults() {
  VddsSettings s;
  s.auto_send = false;
  return s;
}

}  // namespace

const char* auto_send_moment_name(AutoSendMoment m) { return variant_name(m, kMomentNames); }
Result<AutoSendMoment> read_auto_send_moment(const json& j) {
  return read_variant(j, kMomentNames);
}

Result<VddsSettings> VddsSettings::from_json(const json& j) {
  VddsSettings s;
  // Starts as the default's own name, so an absent key takes the same path as a present one:
  // "eachPhoto" is converted back to EachPhoto below.
  json moment = auto_send_moment_name(s.auto_send_moment);
  FieldReader r(j, "struct VddsSettings");
  // The keys read with false refuse null; scenarioMirrorDir, read without it, takes null as no
  // folder.
  r.opt("autoSend", s.auto_send, false)
      .opt("autoSendMoment", moment, false)
      .opt("resendEdited", s.resend_edited, false)
      .opt("showSendButton", s.show_send_button, false)
      .opt("sendExcluded", s.send_excluded, false)
      .opt("scenarioMirrorEnabled", s.scenario_mirror_enabled, false)
      .opt("scenarioMirrorDir", s.scenario_mirror_dir);
  // Field errors are returned before the moment is converted, so they take precedence over an
  // unknown moment name.
  if (!r.ok()) return fail(r.error());
  ZV_TRY(s.auto_send_moment, read_auto_send_moment(moment));
  return s;
}

ordered_json VddsSettings::to_json() const {
  ordered_json j = ordered_json::object();
  j["autoSend"] = auto_send;
  j["autoSendMoment"] = auto_send_moment_name(auto_send_moment);
  j["resendEdited"] = resend_edited;
  j["showSendButton"] = show_send_button;
  // Created before the loop so that an empty list is written as [] and the key is still there.
  j["sendExcluded"] = ordered_json::array();
  for (const auto& name : send_excluded) j["sendExcluded"].push_back(name);
  j["scenarioMirrorEnabled"] = scenario_mirror_enabled;
  j["scenarioMirrorDir"] =
      scenario_mirror_dir ? ordered_json(*scenario_mirror_dir) : ordered_json(nullptr);
  return j;
}

VddsSettings get_vdds_settings() {
  auto dir = config_dir();
  if (!dir) return {};
  const auto path = *dir / kFileName;
  if (settings_file_missing(path)) return {};
  auto loaded = load_settings_record<VddsSettings>(path);
  // The file can disappear between the first check and the load; that counts as no file, without a
  // warning and with auto_send left on.
  if (!loaded && settings_file_missing(path)) return {};  // removed meanwhile
  // Here no text could be obtained, as with a folder or bytes that are not UTF-8; further down the
  // text was read but refused as a record.
  if (!loaded) {
    ZV_WARN(kTarget, "[VddsSettings] {} illisible ({}), défauts", path.string(), loaded.error());
    return unreadable_defaults();
  }
  const Result<VddsSettings>& parsed = *loaded;
  if (!parsed) {
    ZV_WARN(kTarget, "[VddsSettings] {} illisible ({}), défauts", path.string(), parsed.error());
    return unreadable_defaults();
  }
  return *parsed;
}

Result<VddsSettings> update_vdds_settings(const VddsSettings& s) {
  ZV_TRY(auto dir, config_dir());
  const auto path = dir / kFileName;
  if (auto w = write_settings_text(path, settings_text(s.to_json())); !w)
    return fail("Erreur écriture " + path.string() + ": " + w.error());
  // Trimmed for the log alone, after the write: "  /mnt/partage  " is logged as "/mnt/partage"
  // while the file keeps its blanks.
  std::string folder = s.scenario_mirror_dir ? std::string(trim_ascii(*s.scenario_mirror_dir)) : "";
  if (folder.empty()) folder = "aucun dossier";
  ZV_INFO(kTarget,
          "[VddsSettings] envoi auto = {} ({}), renvoi des retouches = {}, bouton = {}, exclus = "
          "{}, miroir du scénario = {} ({})",
          s.auto_send, variant_name(s.auto_send_moment, kMomentLogNames), s.resend_edited,
          s.show_send_button, s.send_excluded.size(),
          s.scenario_mirror_enabled ? "activé" : "désactivé", folder);
  // The caller's record, not one read back from the disk.
  return s;
}

namespace {

Result<ordered_json> cmd_get_vdds_settings(cmd::Ctx&) {
  return to_answer(get_vdds_settings().to_json());
}

Result<ordered_json> cmd_update_vdds_settings(cmd::Ctx& c) {
  auto settings = c.req<VddsSettings>("settings");
  // A failed write leaves here with its error, so the page gets a record only once it has been
  // written.
  ZV_TRY(VddsSettings stored, update_vdds_settings(settings));
  return to_answer(stored.to_json());
}

}  // namespace

void register_vdds_settings_commands(cmd::Registry& r) {
  r.add("get_vdds_settings", cmd::Mode::Sync, &cmd_get_vdds_settings);
  r.add("update_vdds_settings", cmd::Mode::Sync, &cmd_update_vdds_settings);
}

}  // namespace zv::settings
