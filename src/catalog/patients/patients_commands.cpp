#include "zelvio/catalog/patients_commands.h"

namespace zv::catalog {

void register_patients_subsystem_commands(cmd::Registry& r) {
  register_patient_commands(r);
  register_session_commands(r);
}

}  // namespace zv::catalog
