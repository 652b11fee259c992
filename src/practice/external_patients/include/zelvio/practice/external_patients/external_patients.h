// The check of a patient link that practice software hands over through the bridge program
// (zelvio://patient?id=…&system=…&nom=…&prenom=…[&naissance=YYYY-MM-DD]). Reads and changes
// nothing; finding or creating the catalogue patient is the caller's.
#pragma once

#include <optional>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::external_patients {

struct ExternalPatientData {
  std::string external_id;
  std::string external_system;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  ordered_json to_json() const;
};

// The link's fields, trimmed and checked in the order id, system, nom, prenom; the first
// refusal's French message.
Result<ExternalPatientData> parse_external_patient_link(const std::string& url);

// handle_external_patient_launch.
void register_commands(cmd::Registry& r);

}  // namespace zv::external_patients
