// The session a picture handed to the program was meant for, kept on the file itself (an
// extended attribute, which follows it through renames and goes with it): a picture that a kill
// or a failed import left behind goes, at the next start, to the session it was handed over for
// rather than to the next patient's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/result.h"

namespace zv::ingest {

struct SessionNote {
  std::string session_id;
  std::string patient_id;
};

// Answers once the note and the file's content are on disk. Fails with the system's text where
// the file system keeps no such attribute.
Status note_session(const std::filesystem::path& file, const SessionNote& to);
// Nothing for a file never noted, or noted unreadably.
std::optional<SessionNote> read_session_note(const std::filesystem::path& file);

}  // namespace zv::ingest
