// The commands of the import routine, the receiving service and the capture guide.
#pragma once

#include "zelvio/cmd/command.h"
#include "zelvio/host/app.h"

namespace zv::ingest {

void register_import_subsystem_commands(cmd::Registry& r);

// ingest_import_files.
void register_import_commands(cmd::Registry& r);
// The receiving service and the capture guide.
void register_service_and_guide_commands(cmd::Registry& r);

}  // namespace zv::ingest
