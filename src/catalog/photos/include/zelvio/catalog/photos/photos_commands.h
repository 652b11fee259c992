// The commands of photos and their edit history, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::catalog {

void register_photos_subsystem_commands(cmd::Registry& r);

// Photo records: listing, metadata, duplicate, move, delete.
void register_photo_record_commands(cmd::Registry& r);
// Edit history, edit journal, proxy presets.
void register_edit_history_commands(cmd::Registry& r);

}  // namespace zv::catalog
