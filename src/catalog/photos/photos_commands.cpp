/*
 * Registers the photo record commands, then the edit history commands, on one registry.
 */
#include "zelvio/catalog/photos/photos_commands.h"

namespace zv::catalog {

void register_photos_subsystem_commands(cmd::Registry& r) {
  register_photo_record_commands(r);
  register_edit_history_commands(r);
}

}  // namespace zv::catalog
