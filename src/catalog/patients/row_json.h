// Writing catalogue rows as the JSON the page receives.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// A nullable text column: the text, or null.
// The nine leading columns every session query selects (id, patient_id, title, notes,
// captured_at, status, treatment_type, treatment_phase, sync_status) as the session's keys.
inline Result<json> session_core_fields(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto patient_id, r.get<std::string>(1));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto notes, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto captured_at, r.get<std::string>(4));
  ZV_TRY(auto status, r.get<std::string>(5));
  ZV_TRY(auto treatment_type, r.get<std::optional<std::string>>(6));
  ZV_TRY(auto treatment_phase, r.get<std::optional<std::string>>(7));
  ZV_TRY(auto sync_status, r.get<std::string>(8));
  return json{{"id", id},
              {"patientId", patient_id},
              {"title", opt_json<json>(title)},
              {"notes", opt_json<json>(notes)},
              {"capturedAt", captured_at},
              {"status", status},
              {"treatmentType", opt_json<json>(treatment_type)},
              {"treatmentPhase", opt_json<json>(treatment_phase)},
              {"syncStatus", sync_status}};
}

}  // namespace zv::catalog
