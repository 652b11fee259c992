#include "zelvio/catalog/patients/patients_commands.h"

#include "home_search_cache.h"
#include "zelvio/catalog/store/open_hook.h"

namespace zv::catalog {

void register_patients_subsystem_commands(cmd::Registry& r) {
  register_patient_commands(r);
  register_session_commands(r);
  // The home search's candidates are read as soon as a catalogue opens.
  add_catalog_open_hook(&start_home_search_candidates);
}

}  // namespace zv::catalog
