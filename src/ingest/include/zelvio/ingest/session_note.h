// The session a picture handed to the program was meant for, kept with the file itself: a
// picture that a kill or a failed import left behind goes, at the next start, to the session it
// was handed over for rather than to the next patient's. The note is an extended attribute of
// the file, which follows it through renames; where the file system keeps none (many USB disks
// and network shares), a small hidden file beside it, ".<name>.zv-seance", holds it instead,
// which whoever moves or removes the picture drops (drop_session_note).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::ingest {

struct SessionNote {
  std::string session_id;
  std::string patient_id;
};

enum class NoteKeeping { OnTheFile, Beside };

// Writes the note. It is on disk once the file is synced (an attribute is part of the file) and
// then its folder (a note beside it takes a name there); a note beside the file is synced here.
// Answers how it was kept, or the system's text when neither way could be written.
Result<NoteKeeping> note_session(const std::filesystem::path& file, const SessionNote& to);
// The note, the file and its folder on disk, for callers that sync nothing else.
Status note_session_durably(const std::filesystem::path& file, const SessionNote& to);
// Nothing for a file never noted, or noted unreadably.
std::optional<SessionNote> read_session_note(const std::filesystem::path& file);
// Once the picture left `file` (removed, or moved and noted again where it went): a note beside
// the old name goes too. An attribute went with the file; nothing to do then.
void drop_session_note(const std::filesystem::path& file);

// Whether a folder entry's name is a note beside a picture, never a picture itself.
bool is_session_note_name(std::string_view name);
// The picture a note beside it belongs to.
std::filesystem::path noted_picture(const std::filesystem::path& note);

// How notes are kept in `folder`, tried on a scratch file there, for the log: "sur chaque photo
// (attribut étendu)" or "dans un fichier caché à côté de chaque photo (…)".
NoteKeeping probe_note_keeping(const std::filesystem::path& folder);
std::string_view note_keeping_text(NoteKeeping k);

}  // namespace zv::ingest
