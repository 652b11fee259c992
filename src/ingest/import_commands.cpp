/*
 * Hands one registry to both import registration functions in turn.
 */
#include "zelvio/ingest/import_commands.h"

namespace zv::ingest {

void register_import_subsystem_commands(cmd::Registry& r) {
  register_import_commands(r);
  register_service_and_guide_commands(r);
}

}  // namespace zv::ingest
