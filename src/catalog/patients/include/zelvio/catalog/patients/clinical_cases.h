// Clinical cases: a title, a speciality and an ordered list of photo ids (a JSON array in
// clinical_cases.photo_ids) taken from any patient. The list may name photos this workstation
// has not received yet or that were deleted: reading hides ids without a photo row, and an
// edit keeps the ids it cannot see. Case ids are opaque texts ("case_" and 32 hexadecimal
// digits for new cases; replicated ones may carry a hyphenated UUID). Operations hold the
// CatalogState lock as those of sessions.h do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

struct CreateClinicalCaseParams {
  std::string title;
  std::string specialty_id;
  std::vector<std::string> photo_ids;

  static Result<CreateClinicalCaseParams> from_json(const json& j);
};

struct UpdateClinicalCaseParams {
  std::string case_id;
  std::optional<std::string> title;                   // none keeps the title
  std::optional<std::string> specialty_id;            // none keeps the speciality
  std::optional<std::vector<std::string>> photo_ids;  // none keeps the stored list untouched

  static Result<UpdateClinicalCaseParams> from_json(const json& j);
};

// Trimmed, empty ids and repeats dropped, first occurrences in the caller's order.
std::vector<std::string> normalize_photo_ids(const std::vector<std::string>& ids);
// Every text element of the case's stored list in order (all of them, seen here or not);
// empty for an unknown case or a list that is not a JSON array. The caller holds the lock.
Result<std::vector<std::string>> clinical_case_photo_ids(sql::Db& db, const std::string& case_id);

// ClinicalCaseListEntry objects newest first, only those of the speciality when given and of
// the ids listed in `case_ids_json` (the text of a JSON array) when given; photosCount counts
// the ids that have a photo row. The caller holds the lock.
Result<json> query_clinical_cases(sql::Db& db, const std::optional<std::string>& specialty_id,
                                  const std::optional<std::string>& case_ids_json);

// ---- operations (the bodies of the commands of the same names) ----

Result<std::string> clinical_case_create(CatalogState& state, const CreateClinicalCaseParams& p);
Result<json> clinical_case_list(CatalogState& state,
                                const std::optional<std::string>& specialty_id);
// The ClinicalCase; photoIds lists the stored ids that have a photo row here.
Result<json> clinical_case_get(CatalogState& state, const std::string& case_id);
// The ClinicalCase as read after the update (which writes nothing when nothing changed).
Result<json> clinical_case_update(CatalogState& state, const UpdateClinicalCaseParams& p);
// An unknown id is no error.
Status clinical_case_delete(CatalogState& state, const std::string& case_id);

}  // namespace zv::catalog
