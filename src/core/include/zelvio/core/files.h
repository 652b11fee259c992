// Whole small files, read and written safely. Files that must never be seen half-written
// (settings, manifests, exports, state files) go to a temporary name in the same folder, are
// synced, then renamed over the target, and the folder is synced so that the rename itself
// survives a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zelvio/core/errors.h"
#include "zelvio/core/result.h"

namespace zv {

// Replaces `path` with `bytes`. On failure the target is as it was and no temporary is left.
// `mode` applies to a new file (before the umask); the rename gives the new file's mode.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode = 0644);

// A file written under a temporary name beside `target` and put in its place by commit(): a
// reader never meets it half-written, and a failure or an early return (the destructor) leaves
// the old file, or none, and no temporary. The temporary is locked (flock) while it exists, so
// that the temporaries a killed process left can be told from a living writer's: the first
// write of a process into a folder removes those (remove_stale_staged_temporaries).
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
    // commit() fails (EEXIST) rather than replace a file already at the target.
    bool replace = true;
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
  // Appends `length` bytes of the open file `in` from byte `offset` (its own position is left
  // alone); a file that ends before is an EIO failure.
  Status copy_range(int in, std::uint64_t offset, std::uint64_t length);
  // Starts the disk's write-back of what was written so far without waiting for it, so that
  // the sync in commit() finds the bytes on their way: work done meanwhile hides its cost.
  void start_write_back() const;
  // For writers that take a descriptor; it stays this object's.
  int fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  // Renames the temporary over the target, then closes it; afterwards the object holds
  // nothing. A failure to close, once renamed, is answered though the target is in place.
  Status commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd, Options options);
  Status failure(int err) const;
  Status append(int in, off_t* at, std::uint64_t length);
  void drop();

  std::filesystem::path target_, temp_;
  int fd_ = -1;
  Options options_;
};

// ".<name>.<uuid>.tmp" beside `target`: a temporary that folder listings of exports and
// reports do not show.
std::filesystem::path hidden_temp_beside(const std::filesystem::path& target);

// Whether `name` has the form of a StagedFile temporary: "<target>.tmp.<pid>.<n>" or
// ".<target>.<uuid>.tmp".
bool is_staged_temporary_name(std::string_view name);

// Removes `file` when its name has one of those two forms, it is a regular file and no living
// writer holds it locked; answers whether it went.
bool remove_abandoned_staged_temporary(const std::filesystem::path& file);

// The same for every entry of `folder` (not below it); answers how many went.
std::size_t remove_stale_staged_temporaries(const std::filesystem::path& folder);

// The same, once per folder in a process's life (StagedFile calls it before each write).
void remove_stale_staged_temporaries_once(const std::filesystem::path& folder);

// Why a read failed: the file is missing, is no regular file or too large (not the kind of file
// the caller keeps there), or the system refused it.
enum class ReadFault { None, Missing, WrongKind, System };

// A regular file open for reading. Every reader of a path that someone else names (a caller, a
// settings file, a synced row, a peer) opens it through here: the path is opened without
// blocking, so that a FIFO or a device never holds the caller waiting for a writer, and its kind
// is checked after links are followed. Failures: the system's error text (a folder: EISDIR's),
// "pas un fichier ordinaire" for anything but a regular file; `*fault` tells which.
class RegularFile {
 public:
  static Result<RegularFile> open(const std::filesystem::path& path, ReadFault* fault = nullptr);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  // Reads block again; the descriptor stays this object's.
  int fd() const { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over; the object then holds none.
  int release() { return std::exchange(fd_, -1); }
  // A stdio stream over the file (the descriptor goes with it, the object then holds none);
  // null when the system cannot make one.
  std::FILE* release_stream();
  // The rest of the file, at most `max_bytes` ("fichier trop volumineux" past it).
  Result<std::string> read_all(std::size_t max_bytes);

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// fopen(path, "rb") for a regular file only, as RegularFile::open checks it: null with errno set
// (EINVAL for a FIFO, a device or a socket) otherwise.
std::FILE* fopen_regular(const std::filesystem::path& path);

// For the libraries that only take a name: whether `path` names a regular file now, checked as
// RegularFile::open does (the library opens the name again).
Status check_regular_file(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`. Fails with the system's error
// text (a folder: EISDIR's), "pas un fichier ordinaire" for a FIFO or a device (a FIFO never
// blocks the caller) or "fichier trop volumineux" past the limit; `*fault` tells which.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      ReadFault* fault = nullptr);

// One state of a file as stat tells it. A rename over the name changes the device or the inode,
// and every write moves the change time, which (unlike the modification time, which `cp -p` or
// `rsync -t` set back) only the kernel sets: equal stamps mean the same bytes, short of two
// writes of one size within the kernel clock's tick.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file; nothing for anything else, or when stat fails. A link is
// followed unless `follow_links` is false (then a link is no regular file).
std::optional<FileStamp> stamp_file(const std::filesystem::path& path, bool follow_links = true);

// Whether a system error says that the disk, or the user's share of it, is full.
bool is_disk_full(int err);
// The text of a system error in a file operation's message: os_error_text, a full disk told as
// "disque plein (<os_error_text>)".
std::string file_error_text(int err);

// The one way a file that a catalogue row names is put in place: written under a StagedFile
// temporary beside `dest`, synced, renamed to `dest` without replacing a file already there
// (EEXIST), and the folder synced, so that the bytes and the name are both on disk when the
// call answers and a row never names half a file. Failures are file_error_text's and leave
// neither `dest` nor a temporary.
Status place_file_durably(const std::filesystem::path& dest, std::string_view bytes);
// The same in two halves, for a caller with other work to do meanwhile: the bytes are written
// under the temporary and their write-back started; commit() then syncs them, renames them to
// `dest` (never over a file) and syncs the folder, and the promise above holds from its answer.
Result<StagedFile> stage_file_durably(const std::filesystem::path& dest, std::string_view bytes);
// The same with the bytes of `source`; `Existing::Replace` for a copy that is meant to take the
// place of an earlier one (a retried copy of a whole tree).
enum class Existing { Refuse, Replace };
Status place_copy_durably(const std::filesystem::path& source, const std::filesystem::path& dest,
                          Existing existing = Existing::Refuse);

// Gives `dest` the bytes of `source` under a name of its own, never over a file already there:
// a hard link and its folder synced, else (another file system, one without links)
// place_copy_durably. Either way the name is on disk before the call answers, so another name
// of the picture may then go. Failures are file_error_text's, and leave no `dest`.
Status link_or_copy_file(const std::filesystem::path& source, const std::filesystem::path& dest);
// Copies `source` over `dest` the same durable way, replacing a file already there.
Status copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& dest);

// Makes `dir` and the folders missing above it, each one's entry synced into its parent, so that
// a file placed durably inside is not lost with a folder a power cut took. Nothing when it
// exists already (a file of that name is the caller's to check). Failures are the system's text.
Status create_directories_durably(const std::filesystem::path& dir);

// Starts the disk's write-back of `length` bytes of `fd` from `offset` (0: to the end) and returns
// at once: the fsync that must come before an answer then has little left to write. A hint only;
// where the system refuses it, the fsync writes everything.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t length);

// Syncs a folder's entries (after a rename, a link or an unlink in it). Errors are ignored by
// callers that cannot do better; the result says whether it worked.
Status sync_directory(const std::filesystem::path& dir);
// Syncs a file's content to disk (after a copy that another name will stand for).
Status sync_file(const std::filesystem::path& path);

}  // namespace zv
