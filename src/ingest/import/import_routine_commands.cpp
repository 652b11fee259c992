/*
 * Adds no command: the registry passed in stays as it was.
 */
#include "zelvio/ingest/import_commands.h"

namespace zv::ingest {

void register_import_commands(cmd::Registry&) {}

}  // namespace zv::ingest
