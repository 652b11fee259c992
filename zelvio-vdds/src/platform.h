// The places and facts of this machine that the bridge program relies on. The application
// resolves the same folders by the same rules, so both programs meet on the same files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace zv::vdds {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "fr.zelvio.desktop";

// An environment variable that is set and is valid UTF-8 (possibly empty), else none.
std::optional<std::string> env_text(const char* name);

// The per-user local data base: $XDG_DATA_HOME, else ~/.local/share; none when neither
// resolves. Nothing is created.
std::optional<fs::path> user_data_base();
// The application's per-user data folder: the base joined with the application identifier.
std::optional<fs::path> app_local_data_dir();
// Creates every missing folder of the path with mode 0700.
Status make_private_dirs(const fs::path& dir);
// ${TMPDIR:-/tmp}/zelvio-<uid>, created 0700; refused when it is a link or not the user's.
Result<fs::path> private_temp_root();
// The running program's own path.
Result<fs::path> current_exe();
// The folder that holds the workstation's VDDS registry file.
fs::path registry_dir();
// Creates or truncates the file (new files get the mode, less the umask) and writes the bytes;
// on failure the system's error text, and *err (when given) the errno.
Status write_file(const fs::path& path, std::string_view bytes, unsigned mode, int* err = nullptr);
// The whole file, or the system's error text.
Result<std::string> read_file(const fs::path& path);
// Writes "<name>.tmp" (the extension replaced) and renames it onto the path, so that a reader
// never sees half a file; failures read "écriture de {path} : {error}".
Status write_file_via_tmp(const fs::path& path, std::string_view bytes);
// True when the path names an existing regular file (links followed; a folder does not count).
bool is_file(const fs::path& p);
// True when something exists at the path (its attributes can be read).
bool path_exists(const fs::path& p);

}  // namespace zv::vdds
