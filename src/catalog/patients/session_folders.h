// Where a session's files lie: media/patients/<patientId>/sessions/<sessionId> with its raw,
// proxy and thumbs folders. The photos subsystem owns these path rules (session_dir,
// ensure_session_dirs), but it is built on this library, so the sessions keep this small copy
// of the two they need.
#pragma once

#include <filesystem>
#include <string>

#include "zelvio/core/result.h"

namespace zv::catalog {

std::filesystem::path session_folder(const std::filesystem::path& media_path,
                                     const std::string& patient_id, const std::string& session_id);

// Creates raw, proxy and thumbs (with their missing parents), in that order; the first failure
// is answered with the system's text, the folders made before it staying. Refuses, before
// creating anything, ids that are not one plain path component.
Status create_session_folders(const std::filesystem::path& media_path,
                              const std::string& patient_id, const std::string& session_id);

}  // namespace zv::catalog
