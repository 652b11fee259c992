/*
 * Puts the ingest service commands and the capture guide commands on the same registry with one
 * call.
 */
#include "zelvio/ingest/import_commands.h"

namespace zv::ingest {

void register_capture_guide_commands(cmd::Registry& r);
void register_ingest_service_commands(cmd::Registry& r);

void register_service_and_guide_commands(cmd::Registry& r) {
  register_ingest_service_commands(r);
  register_capture_guide_commands(r);
}

}  // namespace zv::ingest
