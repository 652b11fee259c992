// The session rows other subsystems create or complete, on the caller's connection; the caller
// holds the catalogue lock. A failure is the database's text.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// A session created for an import into a session id the catalogue does not hold yet: title
// "Session importée", status "draft", sync status "pending", dated now. An existing row is kept.
Status insert_imported_session(sql::Db& db, const std::string& session_id,
                               const std::string& patient_id);

// A new session with its title and, when given, its speciality.
Status insert_session(sql::Db& db, const std::string& session_id, const std::string& patient_id,
                      const std::string& title, const std::optional<std::string>& speciality_id);

// The session's speciality, where it has none yet.
Status set_session_speciality_if_missing(sql::Db& db, const std::string& session_id,
                                         const std::string& speciality_id);

}  // namespace zv::catalog
