// The commands of the catalogue store, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::catalog {

void register_store_commands(cmd::Registry& r);

// Opening, creation, ownership, statistics, copy.
void register_manager_commands(cmd::Registry& r);
// Trash, purge, erasure, cleanup, RAW hash backfill, recovery of originals.
void register_trash_commands(cmd::Registry& r);

}  // namespace zv::catalog
