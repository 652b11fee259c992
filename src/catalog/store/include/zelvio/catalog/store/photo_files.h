// A photo's files and the media folders that hold them: the stored paths a photo row names,
// where a patient's and a session's folders lie below the media folder, how a path there is read
// back, and whether a photo row names a file. The import, the trash, the erasure, a move and the
// sync say them here, so that a file placed by one is found by the others.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// Stored paths of one photo's files, as its row holds them.
struct PhotoFiles {
  std::optional<std::string> raw_path;
  std::optional<std::string> proxy_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> cached_thumbnail_path;
  // Another photo, outside what is being deleted, names the same raw_path text.
  bool raw_shared = false;
};

// Reads the columns photo_file_columns() names then the raw-shared flag, from column `first` on.
Result<PhotoFiles> read_photo_files_at(const sql::Row& r, int first);
// The same from the first column.
Result<PhotoFiles> read_photo_files(const sql::Row& r);

// The folders of a session that hold its photos' files.
enum class SessionFolder { Raw, Proxy, Thumbs };
inline constexpr std::array<std::string_view, 3> kSessionFolderNames = {"raw", "proxy", "thumbs"};

// media/patients/<patientId>
fs::path patient_folder(const fs::path& media_path, const std::string& patient_id);
// media/patients/<patientId>/profil
fs::path profile_folder(const fs::path& media_path, const std::string& patient_id);
// media/patients/<patientId>/sessions/<sessionId>
fs::path session_folder(const fs::path& media_path, const std::string& patient_id,
                        const std::string& session_id);
// The raw, proxy or thumbs folder of the session whose folder is `session`.
fs::path session_subfolder(const fs::path& session, SessionFolder which);
// The raw, proxy or thumbs folder of a session.
fs::path session_folder(const fs::path& media_path, const std::string& patient_id,
                        const std::string& session_id, SessionFolder which);

// Creates the session's raw, proxy and thumbs folders (with missing parents), in that order; the
// first failure is answered with the system's text, the folders made before it staying. Refuses,
// before creating anything, ids that are not one plain path component.
Status create_session_folders(const fs::path& media_path, const std::string& patient_id,
                              const std::string& session_id);

// Where a path below the media folder lies, read from its names (no file is touched).
struct MediaPlace {
  std::string patient_id;
  std::optional<std::string> session_id;  // below media/patients/<P>/sessions/<S>
  std::optional<SessionFolder> folder;    // below one of that session's folders
  bool in_profile = false;                // below media/patients/<P>/profil
  std::size_t depth = 0;                  // names below the media folder

  // A file directly in one of a session's folders: where an import writes.
  bool is_session_file() const { return folder && depth == 6; }
};

// None for a path outside media/patients/<P>.
std::optional<MediaPlace> media_place(const fs::path& media_path, const fs::path& path);

// The text a row stores for `file`: catalog_relative_path's when the file lies under the root,
// else the path as it is (a file outside the catalogue, or a text already relative). Read back
// by resolve_catalog_path. Pure.
std::string stored_text(const fs::path& root, const fs::path& file);
// A stored text as a path: "" gives "", a text beginning with '/' or '\' or whose second
// character is ':' is kept as it is, any other is joined to the root with a '/' unless the
// root ends with '/' or '\'. Pure; never fails.
fs::path resolve_catalog_path(const fs::path& root, std::string_view stored);

// The path relative to the root, '\' written '/', when it lies under the root comparing
// component by component ('/' and '\' both separate, "." and repeated separators ignored, a
// drive letter in any case); the root itself gives "". None when the path is outside. Pure.
std::optional<std::string> catalog_relative_path(const fs::path& root, const fs::path& path);

// Which of a photo's columns a check reads: only an original is ever shared between photos (a
// duplicate names its source's), and only its column has an index.
enum class NamedAs { Original, AnyFile };

// How many photo rows other than `except_id` (in the trash or not) name the stored text
// `stored` (as their original, or as any of their files), the text compared as it is.
Result<std::int64_t> photos_naming(sql::Db& db, const std::string& stored, NamedAs as,
                                   const std::string& except_id = {});

// Of `files` (stored texts, as stored_text writes them), those that no photo row names, in
// whatever form the row writes the path (older rows keep a Windows workstation's backslashes,
// some are absolute), letter case ignored for shares that ignore it. None when the rows cannot
// be read: then every file is to stay.
std::optional<std::vector<std::string>> unnamed_by_photos(sql::Db& db, const fs::path& root,
                                                          std::vector<std::string> files);

}  // namespace zv::catalog
