// Finding the catalogue's patients that carry a family name, a given name and a birth date,
// strictly (exact mode) or as a ranked list of possible matches (candidates mode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

enum class DateRelation { Same, Missing, Different };
const char* date_relation_text(DateRelation d);  // "same", "missing", "different"

// One match, written with its keys in field order.
struct PatientCandidate {
  std::string id;
  std::string nom;     // "" for a NULL column
  std::string prenom;  // "" for a NULL column
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<std::string> sync_status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool same_names = false;
  DateRelation date_relation = DateRelation::Missing;
  std::int64_t session_count = 0;
  std::int64_t photo_count = 0;

  ordered_json to_json() const;
};

// Every patient not in the trash whose folded names (and birth date) agree with the query,
// with its live sessions and photos counted, ordered by rank (same names and date, same names
// with a date missing, one name and the date, same names with another date), then folded
// nom, folded prenom and id. Candidates mode leaves demonstration patients out. The caller
// holds the catalogue lock; a database error ends the call.
Result<std::vector<PatientCandidate>> match_patients_by_name(
    sql::Db& db, const std::string& nom, const std::string& prenom,
    const std::optional<std::string>& date_naissance, bool candidates);

// The body of patient_search_by_name: the matches as JSON, or the database error's text.
Result<ordered_json> patient_search_by_name(CatalogState& state, const std::string& nom,
                                            const std::string& prenom,
                                            const std::optional<std::string>& date_naissance,
                                            bool candidates);

}  // namespace zv::catalog
