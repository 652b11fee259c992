// The export commands: recipes, history, queue, output presets, the consolidation of a
// patient's export folder and export_start.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::export_queue {

void register_commands(cmd::Registry& r);

}  // namespace zv::export_queue
