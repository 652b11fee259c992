/*
 * Reads regular files with a size limit and writes files so that a reader finds either no new name
 * or a complete file. Reading goes through RegularFile, which opens first and then examines the
 * open descriptor. Writing goes through StagedFile: create makes a locked temporary, write or the
 * copying methods fill it, and commit gives it the target's name. A StagedFile destroyed before
 * commit removes its temporary, so an early return on error needs no cleanup. The helpers further
 * down combine these steps and differ in the source of the bytes and in whether an existing target
 * is replaced.
 */
#include "zelvio/core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "zelvio/core/errors.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/uuid.h"

namespace zv {

namespace {

// Closes its descriptor on every return path. Set fd to -1 to hand the descriptor to another
// owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A new file that appears under `temp` already locked, so that a sweep of abandoned
// temporaries never meets it unlocked; -1 where the file system cannot (then the caller opens
// it by name and locks it at once).
int open_locked_temporary(const std::filesystem::path& temp, mode_t mode) {
#ifdef O_TMPFILE
  const std::filesystem::path dir = temp.parent_path();
  // O_TMPFILE makes a file without a name in this folder, which leaves time to lock it before
  // linkat names it.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link, hence AT_SYMLINK_FOLLOW. linkat fails if temp already
  // exists, so no other file is overwritten. The lock belongs to the open file and stays with the
  // returned descriptor.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  (void)temp;
  (void)mode;
  return -1;
#endif
}

}  // namespace

// The kind is checked on the descriptor and not on the path, so the file checked is the file later
// read even if the name changes hands. When fault is given it starts as System, and the branches
// that know better overwrite it.
Result<RegularFile> RegularFile::open(const std::filesystem::path& path, ReadFault* fault) {
  ReadFault unused;
  ReadFault& why = fault ? *fault : unused;
  why = ReadFault::System;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here and never reach the
  // check of its kind.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) why = ReadFault::Missing;
    return fail(last_os_error_text());
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(last_os_error_text());
  // A folder keeps the system's own text, as reading one always gave.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    why = ReadFault::WrongKind;
    return fail("pas un fichier ordinaire");
  }
  // The flag served the opening alone; the caller gets an ordinary blocking descriptor.
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(last_os_error_text());
  why = ReadFault::None;
  RegularFile file(f.fd, static_cast<std::uint64_t>(st.st_size));
  // The RegularFile owns the descriptor now; left in f, it would be closed on return.
  f.fd = -1;
  return file;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// On success the stream owns the descriptor and fclose closes it. If fdopen fails, this object
// keeps it and its destructor closes it.
std::FILE* RegularFile::release_stream() {
  std::FILE* stream = fd_ >= 0 ? ::fdopen(fd_, "rb") : nullptr;
  if (stream) fd_ = -1;
  return stream;
}

// The limit is inclusive: a file of exactly max_bytes passes. The size taken at opening refuses a
// large file before memory is reserved. Reading starts at the descriptor's current position, so a
// second call finds only what was added since.
Result<std::string> RegularFile::read_all(std::size_t max_bytes) {
  if (size_ > max_bytes) return fail("fichier trop volumineux");
  std::string text;
  text.reserve(static_cast<std::size_t>(size_));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > max_bytes) return fail("fichier trop volumineux");
  }
  return text;
}

std::FILE* fopen_regular(const std::filesystem::path& path) {
  ReadFault fault;
  auto file = RegularFile::open(path, &fault);
  if (!file) {
    if (fault == ReadFault::WrongKind) errno = EINVAL;
    return nullptr;
  }
  return file->release_stream();
}

// The file is opened and closed again without a read, so a missing read permission fails here too.
Status check_regular_file(const std::filesystem::path& path) {
  ZV_TRY_VOID(RegularFile::open(path));
  return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      ReadFault* fault) {
  ZV_TRY(RegularFile file, RegularFile::open(path, fault));
  auto text = file.read_all(max_bytes);
  // The kind of failure is recognised by the message of read_all, so the two texts must change
  // together. A file over the limit counts as WrongKind.
  if (fault && !text)
    *fault = text.error() == "fichier trop volumineux" ? ReadFault::WrongKind : ReadFault::System;
  return text;
}

// Without follow_links a symbolic link is itself examined, is no regular file and gives nothing.
// The change time is kept beside the modification time because a program can set the latter back,
// but the former then moves.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int got = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (got != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim)};
}

// Makes new or renamed entries of the folder last through a crash, which syncing the file alone
// need not do. An empty path, the parent of a bare "a.txt", means the current folder.
Status sync_directory(const std::filesystem::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return fail(last_os_error_text());
  if (::fsync(d.fd) != 0) return fail(last_os_error_text());
  test_seams::note_sync(test_seams::SyncStep::Kind::Folder, dir);
  return {};
}

// Walks up from dir to the first path that exists, then creates the missing ones from the top
// down. For "/a/b/c" with only "/a" present, missing holds "/a/b/c" and "/a/b", and the reverse
// loop makes "/a/b" first.
Status create_directories_durably(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(last_os_error_text());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the walk, and
    // because "a/b/" and its parent "a/b" are both listed for a path with a trailing slash.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
    (void)sync_directory(it->parent_path());
  }
  return {};
}

// Starts the writing without waiting for it and ignores failure: this only gives a later fsync
// less to do and cannot replace it.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

Status sync_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(last_os_error_text());
  if (::fsync(f.fd) != 0) return fail(last_os_error_text());
  test_seams::note_sync(test_seams::SyncStep::Kind::File, path);
  return {};
}

// Nothing appears under the target's name here. The temporary stands beside the target by default,
// since a rename cannot cross file systems; a caller's options.temp must be on the same one.
Result<StagedFile> StagedFile::create(std::filesystem::path target, Options options) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = options.temp;
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  if (temp.empty()) {
    temp = target;
    // The process number and the counter keep simultaneous stagings of one target apart: process
    // 4242 makes "a.txt.tmp.4242.0", then "a.txt.tmp.4242.1".
    temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  } else {
    // A name others know may be a leftover of a crash, or a link planted there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(options.describe(errno));
    flags |= O_NOFOLLOW;
  }
  remove_stale_staged_temporaries_once(target.parent_path());
  int fd = open_locked_temporary(temp, options.mode);
  if (fd < 0) {
    fd = ::open(temp.c_str(), flags, options.mode);
    if (fd < 0) return fail(options.describe(errno));
    (void)::flock(fd, LOCK_EX | LOCK_NB);
  }
  return StagedFile(std::move(target), std::move(temp), fd, options);
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd,
                       Options options)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), options_(options) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      options_(other.options_) {
  // Both fields are emptied so that the destructor of the moved-from object neither closes the
  // descriptor nor removes the temporary that now belongs to this one.
  other.fd_ = -1;
  other.temp_.clear();
}

StagedFile::~StagedFile() { drop(); }

// Closes and deletes whatever is still held. Both fields are reset, so a second call, as by the
// destructor after a failed commit, does nothing.
void StagedFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status StagedFile::failure(int err) const { return fail(options_.describe(err)); }

// Repeats until all bytes are taken, as one system call may accept only some. After a failure the
// temporary may hold part of them and should be dropped, not committed.
Status StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return failure(EBADF);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void StagedFile::start_write_back() const {
  // A length of 0 means up to the end of the file.
  if (fd_ >= 0) zv::start_write_back(fd_, 0, 0);
}

Status StagedFile::copy_from(const std::filesystem::path& source, std::uint64_t offset) {
  if (fd_ < 0) return failure(EBADF);
  ReadFault fault;
  auto file = RegularFile::open(source, &fault);
  if (!file) {
    if (fault == ReadFault::WrongKind) return std::move(file).take_error();
    return failure(errno);
  }
  Fd in{file->release()};
  off_t at = off_t(offset);
  return append(in.fd, &at, std::numeric_limits<std::uint64_t>::max());
}

Status StagedFile::copy_range(int in, std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return failure(EBADF);
  off_t at = off_t(offset);
  return append(in, &at, length);
}

// `length` bytes from `in` at `*at`, or all to its end when `length` is the largest value.
Status StagedFile::append(int in, off_t* at, std::uint64_t length) {
  // Worked out before the loops, because length is counted down in them.
  const bool to_end = length == std::numeric_limits<std::uint64_t>::max();
  // In the kernel first (no copy through user space, a reflink where the file system has them);
  // the offsets move with it, so the plain loop can take over wherever it stops.
  while (length > 0) {
    // The source offset advances through at, while the null pointer makes the output use and move
    // the position of fd_, where write continues.
    const ssize_t n =
        ::copy_file_range(in, at, fd_, nullptr, std::min<std::uint64_t>(length, 1ull << 30), 0);
    if (n > 0) {
      length -= std::uint64_t(n);
      continue;
    }
    // The source has ended. That is the goal when copying to the end, but an error for a fixed
    // length: asked for 100 bytes with 60 left, the copy moves 60 and then fails with EIO.
    if (n == 0) return to_end ? Status{} : failure(EIO);
    if (errno == EINTR) continue;
    // These mean that the kernel will not copy between these two files this way, so the loop below
    // tries. Others, such as ENOSPC, would meet that loop too and end the copy.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EBADF || errno == EPERM)
      break;
    return failure(errno);
  }
  std::string buf(std::size_t(1) << 16, '\0');
  while (length > 0) {
    // pread leaves the descriptor's own position alone, so the offset is moved by hand after each
    // block is written.
    const ssize_t n = ::pread(in, buf.data(), std::min<std::uint64_t>(buf.size(), length), *at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) return to_end ? Status{} : failure(EIO);
    ZV_TRY_VOID(write(std::string_view(buf.data(), std::size_t(n))));
    *at += n;
    length -= std::uint64_t(n);
  }
  return {};
}

// Ends the staging whatever the result: afterwards fd_ is -1, and another write or commit fails
// with EBADF.
Status StagedFile::commit() {
  if (fd_ < 0) return failure(EBADF);
  // The error number arrives by value and becomes text before drop, whose own system calls may
  // change errno.
  auto give_up = [&](int err) {
    Status s = failure(err);
    drop();
    return s;
  };
  if (options_.durable) {
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on a file with missing bytes.
    if (::fsync(fd_) != 0) return give_up(errno);
    test_seams::note_sync(test_seams::SyncStep::Kind::File, target_);
  }
  // Renamed while still open: the lock that keeps a sweep away lasts until the name is gone.
  if (options_.replace) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return give_up(errno);
  } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
             0) {
    // A file system without that rename: a second name, then the temporary's goes.
    if (errno != EINVAL && errno != ENOSYS) return give_up(errno);
    // link fails with EEXIST on an existing target, so this way replaces nothing either.
    if (::link(temp_.c_str(), target_.c_str()) != 0) return give_up(errno);
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  const int fd = fd_;
  // Cleared before the close, whose failure must not lead the destructor to close the same number
  // again.
  fd_ = -1;
  if (::close(fd) != 0) return failure(errno);
  // The target already has its name, so a failed folder sync is not reported as a failed commit.
  if (options_.durable) (void)sync_directory(target_.parent_path());
  return {};
}

bool is_disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

std::string file_error_text(int err) {
  return is_disk_full(err) ? "disque plein (" + os_error_text(err) + ")" : os_error_text(err);
}

namespace {

// Either the bytes or the source file: one road to the disk for both.
Result<StagedFile> stage_durably(const std::filesystem::path& dest,
                                 const std::filesystem::path* source, std::string_view bytes,
                                 bool replace) {
  ZV_TRY(StagedFile staged,
         StagedFile::create(dest, {.describe = +file_error_text, .replace = replace}));
  ZV_TRY_VOID(source ? staged.copy_from(*source) : staged.write(bytes));
  return staged;
}

Status place_durably(const std::filesystem::path& dest, const std::filesystem::path* source,
                     std::string_view bytes, bool replace) {
  ZV_TRY(StagedFile staged, stage_durably(dest, source, bytes, replace));
  return staged.commit();
}

}  // namespace

Status place_file_durably(const std::filesystem::path& dest, std::string_view bytes) {
  return place_durably(dest, nullptr, bytes, false);
}

// The caller must commit the result; dropping it deletes the temporary. Staging several files
// before committing them lets their write-back overlap.
Result<StagedFile> stage_file_durably(const std::filesystem::path& dest, std::string_view bytes) {
  ZV_TRY(StagedFile staged, stage_durably(dest, nullptr, bytes, false));
  staged.start_write_back();
  return staged;
}

Status place_copy_durably(const std::filesystem::path& source, const std::filesystem::path& dest,
                          Existing existing) {
  return place_durably(dest, &source, {}, existing == Existing::Replace);
}

// A hard link shares its content with the source, so a later write in place through one name shows
// through the other. An existing dest is an error at once; other failures, such as a second file
// system, lead to a copy.
Status link_or_copy_file(const std::filesystem::path& source, const std::filesystem::path& dest) {
  if (::link(source.c_str(), dest.c_str()) == 0) {
    (void)sync_directory(dest.parent_path());
    return {};
  }
  if (errno == EEXIST) return fail(file_error_text(errno));
  return place_copy_durably(source, dest);
}

Status copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& dest) {
  return place_copy_durably(source, dest, Existing::Replace);
}

// Only builds a name and creates nothing. For "/data/a.txt" it is "/data/.a.txt." followed by a
// UUID and ".tmp", in the same folder so that a rename can work.
std::filesystem::path hidden_temp_beside(const std::filesystem::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += uuid_v4();
  name += ".tmp";
  return target.parent_path() / name;
}

// If a write fails, the early return destroys the staged file and path keeps what it had.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) {
  ZV_TRY(StagedFile file, StagedFile::create(path, {.mode = mode}));
  ZV_TRY_VOID(file.write(bytes));
  return file.commit();
}

}  // namespace zv
