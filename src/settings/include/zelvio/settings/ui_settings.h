// The user-interface settings of this machine (ui_settings.json).
#pragma once

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

struct UiSettings {
  bool splash_foreground = true;  // "splashForeground"
};

// Never fails: the defaults when the file is absent or unreadable.
UiSettings get_ui_settings();

}  // namespace zv::settings
