// Where a session's files lie: media/patients/<patientId>/sessions/<sessionId> with its raw,
// proxy and thumbs folders. The photos subsystem will own these path rules; until it does,
// the sessions use this small copy of the two they need.
#pragma once

#include <filesystem>
#include <string>

#include "zelvio/core/result.h"

namespace zv::catalog {

std::filesystem::path session_dir(const std::filesystem::path& media_path,
                                  const std::string& patient_id, const std::string& session_id);

// Creates raw, proxy and thumbs (with their missing parents), in that order; the first failure
// is answered with the system's text, the folders made before it staying. Refuses, before
// creating anything, ids that are not one plain path component.
Status ensure_session_dirs(const std::filesystem::path& media_path, const std::string& patient_id,
                           const std::string& session_id);

}  // namespace zv::catalog
