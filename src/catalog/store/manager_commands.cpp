#include "zelvio/catalog/commands.h"

namespace zv::catalog {

void register_manager_commands(cmd::Registry&) {}

}  // namespace zv::catalog
