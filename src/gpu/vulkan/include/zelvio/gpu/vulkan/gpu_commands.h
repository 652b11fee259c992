// The GPU commands: init_gpu fills the shared GpuState; the status commands report whether the
// process has a GPU context.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::gpu {

void register_gpu_commands(cmd::Registry& r);

}  // namespace zv::gpu
