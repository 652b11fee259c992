// The commands of patients and sessions, bound into the command table.
#pragma once

#include "zelvio/cmd/command.h"

namespace zv::catalog {

void register_patients_subsystem_commands(cmd::Registry& r);

// Patients: records, identity links, name matching, profile pictures, home search.
void register_patient_commands(cmd::Registry& r);
// Sessions, specialities, classes, clinical cases, evolution data.
void register_session_commands(cmd::Registry& r);

}  // namespace zv::catalog
