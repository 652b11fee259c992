/*
 * Leaves the registry untouched, as its one function is empty.
 */
#include "zelvio/ingest/import_commands.h"

namespace zv::ingest {

void register_service_and_guide_commands(cmd::Registry&) {}

}  // namespace zv::ingest
