// X-ray images handed over by Romexis: the bridge program copies them into "romexis-inbox" of
// the per-user local data folder and posts their paths; they are filed into the linked
// patient's "Radios Romexis" session of the day and the copies removed once the catalogue holds
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {
class CatalogManager;
}

namespace zv::romexis_import {

struct ImportRequest {
  std::vector<std::string> files;
  std::string ext_id;
  std::string romexis_id;
  std::string birth;
};

struct ImportResponse {
  std::string status;  // imported, already, unmatched, ambiguous, birth_mismatch, error
  std::optional<std::string> patient_id;
  std::optional<std::string> session_id;
  std::uint64_t imported = 0;
  std::uint64_t already = 0;
  std::string message;
  ordered_json to_json() const;
};

struct Matched {
  std::string patient_id;
};
struct Unmatched {};
struct Ambiguous {
  std::size_t count;
};
struct BirthMismatch {};
using RomexisPatientMatch = std::variant<Matched, Unmatched, Ambiguous, BirthMismatch>;

// The one live patient linked to an outside system under that number, its birth date agreeing
// when both sides have one; the database error's text on failure.
Result<RomexisPatientMatch> match_romexis_patient(sql::Db& db, const std::string& ext_id,
                                                  const std::string& birth);
// A live photo of the patient has that original file name and that content hash.
bool romexis_file_already_imported(sql::Db& db, const std::string& patient_id,
                                   const std::string& name, const std::string& content_hash);
// The patient's "Radios Romexis" session of the local day, created (under the X-ray speciality)
// when missing. The caller holds the catalogue lock.
Result<std::string> find_or_create_romexis_session(catalog::CatalogManager& m,
                                                   const std::string& patient_id);

// The work of POST /romexis/import after the token check: always an answer; emits
// "romexis:imported". Blocking.
ImportResponse import_romexis_files(const host::App& app, const ImportRequest& request);

}  // namespace zv::romexis_import
