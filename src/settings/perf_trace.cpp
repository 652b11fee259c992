#include "zelvio/settings/commands.h"

namespace zv::settings {

void register_perf_trace_commands(cmd::Registry&) {}

}  // namespace zv::settings
