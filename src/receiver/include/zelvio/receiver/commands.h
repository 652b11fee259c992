// The commands of the practice-server connection, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::receiver {

void register_commands(cmd::Registry& r);

}  // namespace zv::receiver
