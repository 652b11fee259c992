// Whole small files, read and written safely. Files that must never be seen half-written
// (settings, manifests, exports, state files) go to a temporary name in the same folder, are
// synced, then renamed over the target, and the folder is synced so that the rename itself
// survives a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zelvio/core/errors.h"
#include "zelvio/core/result.h"

namespace zv {

// Replaces `path` with `bytes`. On failure the target is as it was and no temporary is left.
// `mode` applies to a new file (before the umask); the rename gives the new file's mode.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0644);

// A file written under a temporary name beside `target` and put in its place by commit(): a
// reader never meets it half-written, and a failure or an early return (the destructor) leaves
// the old file, or none, and no temporary.
class StagedFile {
 public:
  struct Options {
    // For a new file, before the umask; the rename gives the target this mode.
    mode_t mode = 0644;
    // Content synced before the rename and the folder after it; off for files made again at will.
    bool durable = true;
    // The temporary's path when others know it ("x.part"; a leftover of a crash is replaced);
    // empty: "<target>.tmp.<pid>.<n>".
    std::filesystem::path temp{};
    // How a system error reads in the caller's messages.
    std::string (*describe)(int err) = os_error_text;
  };

  static Result<StagedFile> create(std::filesystem::path target, Options options);
  static Result<StagedFile> create(std::filesystem::path target) {
    return create(std::move(target), Options{});
  }
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Status write(std::string_view bytes);
  Status write(std::span<const std::uint8_t> bytes) {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Appends `source` from byte `offset` to its end.
  Status copy_from(const std::filesystem::path& source, std::uint64_t offset = 0);
  // For writers that take a descriptor; it stays this object's.
  int fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  // Closes the temporary and renames it over the target; afterwards the object holds nothing.
  Status commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd, Options options);
  Status failure(int err) const;
  void drop();

  std::filesystem::path target_, temp_;
  int fd_ = -1;
  Options options_;
};

// ".<name>.<uuid>.tmp" beside `target`: a temporary that folder listings of exports and
// reports do not show.
std::filesystem::path hidden_temp_beside(const std::filesystem::path& target);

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
