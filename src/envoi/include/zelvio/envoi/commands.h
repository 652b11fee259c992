// The envoi commands, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::envoi {

void register_commands(cmd::Registry& r);

}  // namespace zv::envoi
