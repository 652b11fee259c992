// The size of the workstation's screen. The headless front end has no screen of its own: the
// size comes from ZELVIO_SCREEN_SIZE ("2560x1440") when set, else from the X display named by
// DISPLAY (through xrandr).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "zelvio/core/result.h"

namespace zv::host {

// Width and height in physical pixels of the primary monitor. Fails with a French message
// when the variable is malformed, when there is no display, or when xrandr cannot tell
// (it is given a short deadline). Any thread may call it.
Result<std::pair<std::uint32_t, std::uint32_t>> primary_screen_size();

// The primary monitor's size in the output of `xrandr --current`: the monitor marked
// primary, else the first connected one with a mode, else the screen's current size.
Result<std::pair<std::uint32_t, std::uint32_t>> parse_xrandr_size(std::string_view text);

}  // namespace zv::host
