// Whole small files, read and written safely. Files that must never be seen half-written
// (settings, manifests, exports, state files) go to a temporary name in the same folder, are
// synced, then renamed over the target, and the folder is synced so that the rename itself
// survives a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv {

// Replaces `path` with `bytes`. On failure the target is as it was and no temporary is left.
// `mode` applies to a new file (before the umask); the rename gives the new file's mode.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0644);

// Why a read failed: the file is missing, is no regular file or too large (not the kind of file
// the caller keeps there), or the system refused it.
enum class ReadFault { None, Missing, WrongKind, System };

// The whole content of a regular file of at most `max_bytes`. Fails with the system's error
// text (a folder: EISDIR's), "pas un fichier ordinaire" for a FIFO or a device (a FIFO never
// blocks the caller) or "fichier trop volumineux" past the limit; `*fault` tells which.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      ReadFault* fault = nullptr);

// Syncs a folder's entries (after a rename, a link or an unlink in it). Errors are ignored by
// callers that cannot do better; the result says whether it worked.
Status sync_directory(const std::filesystem::path& dir);
// Syncs a file's content to disk (after a copy that another name will stand for).
Status sync_file(const std::filesystem::path& path);

}  // namespace zv
