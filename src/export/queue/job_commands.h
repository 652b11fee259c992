// The entries that start export runs: export_start and export_queue_retry.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::export_queue {

void register_job_commands(cmd::Registry& r);

}  // namespace zv::export_queue
