// Every command of geometry, proxy maintenance and the thumbnail queue, for the shell's table.
#pragma once

#include "zelvio/dispatch/command.h"

namespace zv::geometry {

void register_geometry_subsystem_commands(cmd::Registry& r);

}  // namespace zv::geometry
