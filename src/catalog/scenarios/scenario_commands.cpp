/*
 * Single entry point that puts the scenario and planche commands in one registry, through four
 * registration functions declared here by hand and defined in other sources.
 */
#include "zelvio/catalog/scenarios/scenario_store.h"

namespace zv::catalog {

void register_scenario_filing_commands(cmd::Registry& r);
void register_scenario_editing_commands(cmd::Registry& r);
void register_filing_move_commands(cmd::Registry& r);
void register_planche_commands(cmd::Registry& r);

void register_scenario_commands(cmd::Registry& r) {
  register_scenario_filing_commands(r);
  register_scenario_editing_commands(r);
  register_filing_move_commands(r);
  register_planche_commands(r);
}

}  // namespace zv::catalog
