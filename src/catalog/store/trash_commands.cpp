#include "zelvio/catalog/commands.h"

namespace zv::catalog {

void register_trash_commands(cmd::Registry&) {}

}  // namespace zv::catalog
