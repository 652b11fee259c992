#include "zelvio/catalog/patients_commands.h"

namespace zv::catalog {

void register_session_commands(cmd::Registry&) {}

}  // namespace zv::catalog
