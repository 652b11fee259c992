/*
 * Builds the one path under which a session's files lie and makes its working folders there.
 * session_folder only joins names, touches no disk and checks nothing, while
 * create_session_folders checks both ids before it joins them and reports trouble as a Status.
 */
#include "session_folders.h"

#include <system_error>

#include "zelvio/catalog/patients.h"
#include "zelvio/core/errors.h"

namespace zv::catalog {

fs::path session_folder(const fs::path& media_path, const std::string& patient_id,
                        const std::string& session_id) {
  // operator/ drops what stands before an absolute right-hand part, so the ids have to be plain
  // names for the result to stay under media_path.
  return media_path / "patients" / patient_id / "sessions" / session_id;
}

Status create_session_folders(const fs::path& media_path, const std::string& patient_id,
                              const std::string& session_id) {
  if (!is_single_path_component(patient_id) || !is_single_path_component(session_id))
    return fail("Identifiant de dossier invalide : " + patient_id + "/" + session_id);
  const fs::path dir = session_folder(media_path, patient_id, session_id);
  for (const char* sub : {"raw", "proxy", "thumbs"}) {
    std::error_code ec;
    const fs::path p = dir / sub;
    // A folder that already exists sets no error, so calling this again for the same session
    // succeeds.
    fs::create_directories(p, ec);
    if (ec) return fail(error_code_text(ec));
    // A file holding the name must not pass for the folder.
    if (!fs::is_directory(p, ec))
      return fail(error_code_text(std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

}  // namespace zv::catalog
