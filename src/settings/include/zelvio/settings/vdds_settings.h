// How this machine hands photos to the practice management software (vdds_settings.json in
// the configuration folder). Read anew at each decision; any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

// When automatic sending happens: "eachPhoto", "captureEnd", "sessionExit".
enum class AutoSendMoment { EachPhoto, CaptureEnd, SessionExit };

const char* auto_send_moment_name(AutoSendMoment m);  // "eachPhoto"
Result<AutoSendMoment> read_auto_send_moment(const json& j);

struct VddsSettings {
  bool auto_send = true;                                        // "autoSend"
  AutoSendMoment auto_send_moment = AutoSendMoment::EachPhoto;  // "autoSendMoment"
  bool resend_edited = false;                                   // "resendEdited"
  bool show_send_button = true;                                 // "showSendButton"
  std::vector<std::string> send_excluded;                       // "sendExcluded", stored as given
  bool scenario_mirror_enabled = false;                         // "scenarioMirrorEnabled"
  std::optional<std::string> scenario_mirror_dir;               // "scenarioMirrorDir", untrimmed

  // Every key may be missing and then takes its default.
  static Result<VddsSettings> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const VddsSettings&) const = default;
};

// Never fails. No folder or no file: the defaults. A file that exists but cannot be read or
// parsed: the defaults with `auto_send` false, after a warning in the log, since photos must
// not leave automatically on settings nobody can see. Writes nothing.
VddsSettings get_vdds_settings();

// Replaces the file with `settings`, logs the save line and answers them. Fails with the
// folder's message or "Erreur écriture {path}: {cause}".
Result<VddsSettings> update_vdds_settings(const VddsSettings& settings);

}  // namespace zv::settings
