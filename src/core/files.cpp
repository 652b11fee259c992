#include "zelvio/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "zelvio/core/errors.h"
#include "zelvio/core/uuid.h"

namespace zv {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      ReadFault* fault) {
  ReadFault unused;
  ReadFault& why = fault ? *fault : unused;
  why = ReadFault::System;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) why = ReadFault::Missing;
    return fail(last_os_error_text());
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(last_os_error_text());
  // A folder keeps the system's own text, as reading one always gave.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  why = ReadFault::WrongKind;
  if (!S_ISREG(st.st_mode)) return fail("pas un fichier ordinaire");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail("fichier trop volumineux");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = ReadFault::System;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > max_bytes) return fail("fichier trop volumineux");
  }
  why = ReadFault::None;
  return text;
}

Status sync_directory(const std::filesystem::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return fail(last_os_error_text());
  if (::fsync(d.fd) != 0) return fail(last_os_error_text());
  return {};
}

Status sync_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(last_os_error_text());
  if (::fsync(f.fd) != 0) return fail(last_os_error_text());
  return {};
}

Result<StagedFile> StagedFile::create(std::filesystem::path target, Options options) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = options.temp;
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  if (temp.empty()) {
    temp = target;
    temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  } else {
    // A name others know may be a leftover of a crash, or a link planted there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(options.describe(errno));
    flags |= O_NOFOLLOW;
  }
  const int fd = ::open(temp.c_str(), flags, options.mode);
  if (fd < 0) return fail(options.describe(errno));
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
  other.fd_ = -1;
  other.temp_.clear();
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status StagedFile::failure(int err) const { return fail(options_.describe(err)); }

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

Status StagedFile::copy_from(const std::filesystem::path& source, std::uint64_t offset) {
  if (fd_ < 0) return failure(EBADF);
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return failure(errno);
  if (offset > 0 && ::lseek(in.fd, off_t(offset), SEEK_SET) < 0) return failure(errno);
  // In the kernel first (no copy through user space, a reflink where the file system has them);
  // both offsets move with it, so the plain loop can take over wherever it stops.
  for (;;) {
    const ssize_t n = ::copy_file_range(in.fd, nullptr, fd_, nullptr, std::size_t(1) << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EBADF || errno == EPERM)
      break;
    return failure(errno);
  }
  std::string buf(std::size_t(1) << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) return {};
    ZV_TRY_VOID(write(std::string_view(buf.data(), std::size_t(n))));
  }
}

Status StagedFile::commit() {
  if (fd_ < 0) return failure(EBADF);
  auto give_up = [&](int err) {
    Status s = failure(err);
    drop();
    return s;
  };
  if (options_.durable && ::fsync(fd_) != 0) return give_up(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return give_up(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return give_up(errno);
  temp_.clear();
  if (options_.durable) (void)sync_directory(target_.parent_path());
  return {};
}

std::filesystem::path hidden_temp_beside(const std::filesystem::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += uuid_v4();
  name += ".tmp";
  return target.parent_path() / name;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) {
  ZV_TRY(StagedFile file, StagedFile::create(path, {.mode = mode}));
  ZV_TRY_VOID(file.write(bytes));
  return file.commit();
}

}  // namespace zv
