// Writing catalogue rows as the JSON the page receives.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Whether a session query selects sync_status as its ninth column (the evolution data do not).
enum class SyncStatusColumn { selected, absent };

// The leading columns every session query selects (id, patient_id, title, notes, captured_at,
// status, treatment_type, treatment_phase, then sync_status when selected) as the session's keys.
inline Result<json> session_core_fields(const sql::Row& r,
                                        SyncStatusColumn sync = SyncStatusColumn::selected) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto patient_id, r.get<std::string>(1));
  ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto notes, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto captured_at, r.get<std::string>(4));
  ZV_TRY(auto status, r.get<std::string>(5));
  ZV_TRY(auto treatment_type, r.get<std::optional<std::string>>(6));
  ZV_TRY(auto treatment_phase, r.get<std::optional<std::string>>(7));
  json o{{"id", id},
         {"patientId", patient_id},
         {"title", opt_json<json>(title)},
         {"notes", opt_json<json>(notes)},
         {"capturedAt", captured_at},
         {"status", status},
         {"treatmentType", opt_json<json>(treatment_type)},
         {"treatmentPhase", opt_json<json>(treatment_phase)}};
  if (sync == SyncStatusColumn::selected) {
    ZV_TRY(auto sync_status, r.get<std::string>(8));
    o["syncStatus"] = sync_status;
  }
  return o;
}

// The patient columns every patient query selects first (id, nom, prenom, date_naissance, email,
// telephone, then external_id, external_system, sync_status, created_at, updated_at) as the
// patient's keys; `skip` columns the query puts after telephone are passed over.
inline Result<json> patient_core_fields(const sql::Row& r, int skip = 0) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto nom, r.get<std::string>(1));
  ZV_TRY(auto prenom, r.get<std::string>(2));
  ZV_TRY(auto date_naissance, r.get<std::optional<std::string>>(3));
  ZV_TRY(auto email, r.get<std::optional<std::string>>(4));
  ZV_TRY(auto telephone, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto external_id, r.get<std::optional<std::string>>(6 + skip));
  ZV_TRY(auto external_system, r.get<std::string>(7 + skip));
  ZV_TRY(auto sync_status, r.get<std::string>(8 + skip));
  ZV_TRY(auto created_at, r.get<std::string>(9 + skip));
  ZV_TRY(auto updated_at, r.get<std::string>(10 + skip));
  return json{{"id", id},
              {"nom", nom},
              {"prenom", prenom},
              {"dateNaissance", opt_json<json>(date_naissance)},
              {"email", opt_json<json>(email)},
              {"telephone", opt_json<json>(telephone)},
              {"externalId", opt_json<json>(external_id)},
              {"externalSystem", external_system},
              {"syncStatus", sync_status},
              {"createdAt", created_at},
              {"updatedAt", updated_at}};
}

}  // namespace zv::catalog
