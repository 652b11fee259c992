// The adjustment model's commands: wb_pick_neutral, wb_from_legacy and load_and_parse_lut
// (which uses LutCacheState, registered by the application build).
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::gpu {

void register_commands(cmd::Registry& r);

}  // namespace zv::gpu
