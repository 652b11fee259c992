// The user-interface settings of this machine (ui_settings.json in the configuration folder).
#pragma once

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

struct UiSettings {
  // "splashForeground": the splash screen and then the window "main" come to the front;
  // false starts the application behind the others without taking the focus.
  bool splash_foreground = true;

  // A missing key reads as true; any other fault is the reader's description.
  static Result<UiSettings> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const UiSettings&) const = default;
};

// Never fails: the defaults when the folder or the file cannot be read, and (after a warning
// in the log) when the content is not a valid record. Writes nothing.
UiSettings get_ui_settings();

// Replaces the file with `settings` and answers them. Fails with the configuration folder's
// message, or "Erreur écriture {path}: {cause}".
Result<UiSettings> update_ui_settings(const UiSettings& settings);

}  // namespace zv::settings
