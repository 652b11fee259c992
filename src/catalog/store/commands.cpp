/*
 * Fills one command registry with the manager's and the trash's commands.
 */
#include "zelvio/catalog/store/commands.h"

namespace zv::catalog {

void register_store_commands(cmd::Registry& r) {
  register_manager_commands(r);
  register_trash_commands(r);
}

}  // namespace zv::catalog
