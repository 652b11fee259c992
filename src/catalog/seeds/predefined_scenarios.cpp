/*
 * Holds the scenario list and writes it to shooting_scenarios and shooting_scenario_steps. An
 * entry's place in the list is itself data: it gives a scenario its sort order, and a step its
 * position and, through predefined_step_id, its id. Whether a scenario's row was really inserted
 * decides whether its steps are written.
 */
#include "zelvio/catalog/seeds/predefined_scenarios.h"

#include <fmt/format.h>

#include <string>

namespace zv::catalog {

// Moving or inserting a step shifts the ids and positions of those after it, but only for
// catalogues seeded afterwards; scenarios already stored keep their former steps.
const std::vector<PredefinedScenario>& predefined_scenarios() {
  static const std::vector<PredefinedScenario> scenarios = {
      {"scn_ortho_ol_debut",
       "Ortho — Bilan (Ortholeader « Début »)",
       "Les 10 vues du scénario « Début » d'Ortholeader, dans son ordre : l'import y range les "
       "photos par position.",
       {"Intra-orale Face", "Intra-orale Droit", "Intra-orale Gauche", "Intra-orale Inf",
        "Intra-orale Sup", "Visage Nez", "Visage Face", "Visage Sourire", "Visage Profil",
        "Visage Profil + Sourire"}},
      {"scn_ortho_abo",
       "Ortho — Série ABO (8 vues)",
       "Série orthodontique standard ABO / ADA 1100 (VS-01) : 3 extra-orales, 2 occlusales, 3 "
       "intra-orales.",
       {"Profil droit, lèvres au repos", "Visage de face, lèvres au repos",
        "Visage de face, sourire", "Occlusale maxillaire", "Occlusale mandibulaire",
        "Intra-orale droite", "Intra-orale de face", "Intra-orale gauche"}},
      {"scn_logosw_9vues",
       "LOGOSw — 9 vues",
       "Les 9 cases de la grille d'import LOGOSw, de gauche à droite et de haut en bas.",
       {"Profil droit", "Visage de face", "Profil gauche", "Intra-orale droite",
        "Intra-orale de face", "Intra-orale gauche", "Occlusale maxillaire", "Bouche ouverte",
        "Occlusale mandibulaire"}},
      {"scn_ortho_12vues",
       "Ortho — Photographies orthodontiques (12 vues)",
       "Les 12 vues de la fiche « Photographies orthodontiques », dans l'ordre technique de prise "
       "de vue (numéros 1 à 12 de la fiche).",
       {"Face - repos", "Face - sourire", "Profil - repos", "Profil - sourire",
        "Trois-quarts - repos", "Trois-quarts - sourire", "Côté droit - dents serrées",
        "Côté gauche - dents serrées", "Face - dents serrées", "Face - dents entrouvertes",
        "Occlusale supérieure", "Occlusale inférieure"}},
  };
  return scenarios;
}

std::string predefined_step_id(std::string_view scenario_id, std::size_t index) {
  // Index 0 of "scn_ortho_abo" gives "scn_ortho_abo_01" and index 11 of "scn_ortho_12vues" gives
  // "scn_ortho_12vues_12". Two digits keep the ids in step order when sorted as text, up to 99
  // steps.
  return fmt::format("{}_{:02}", scenario_id, index + 1);
}

Status seed_predefined_scenarios(sql::Db& db) {
  const auto& scenarios = predefined_scenarios();
  for (std::size_t order = 0; order < scenarios.size(); ++order) {
    const PredefinedScenario& s = scenarios[order];
    // The number of rows added tells a new scenario (1) from one whose id is already there (0),
    // with no separate query. A later change to a name or description in the list therefore does
    // not alter a stored row.
    ZV_TRY(std::int64_t added,
           db.execute("INSERT OR IGNORE INTO shooting_scenarios (id, name, specialty_id, "
                      "description, is_predefined, sort_order) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                      s.id, s.name, kPredefinedSpecialty, s.description, int(order)));
    // An existing scenario keeps the steps the user gave it.
    if (added == 0) continue;
    // The stored position counts from 0 while the number in the id counts from 1: the third step
    // has position 2 and an id ending in _03.
    for (std::size_t pos = 0; pos < s.steps.size(); ++pos) {
      const std::string step_id = predefined_step_id(s.id, pos);
      ZV_TRY_VOID(
          db.execute("INSERT OR IGNORE INTO shooting_scenario_steps (id, scenario_id, "
                     "name, position) VALUES (?1, ?2, ?3, ?4)",
                     step_id, s.id, s.steps[pos], int(pos)));
    }
  }
  return {};
}

}  // namespace zv::catalog
