/*
 * Appends lines to a log file and moves it aside under a UTC timestamp once it would pass the size
 * limit. open() prepares the folder and the descriptor; write_line() then serializes writers with
 * a mutex and rotates when needed. The size is tracked in memory, starting from the file's length
 * at each opening.
 */
#include "zelvio/host/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "zelvio/core/errors.h"

namespace zv::host {

namespace fs = std::filesystem;

std::string rotated_log_name(SysTime t) {
  auto f = utc_fields(t);
  // Zero-padded fields make name order match time order, as in app_2024-03-05_07-08-09.log.
  return fmt::format("app_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

LogFile::LogFile(fs::path dir, LogFileOptions options)
    : dir_(std::move(dir)), path_(dir_ / kLogFileName), options_(std::move(options)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LogFile>> LogFile::open(const fs::path& dir, LogFileOptions options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_code_text(ec));
  std::unique_ptr<LogFile> f(new LogFile(dir, std::move(options)));
  ZV_TRY_VOID(f->open_current());
  if (f->size_ >= f->options_.max_bytes) {
    // A rotation that cannot rename is retried, and reported, by the next write.
    auto r = f->rotate();
    if (f->fd_ < 0) return std::move(r).take_error();
  }
  return f;
}

Status LogFile::open_current() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail(last_os_error_text());
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  return {};
}

// Runs either under m_, from write_line(), or from open() before the object is handed out, so it
// takes no lock itself.
Status LogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  const SysTime now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const fs::path target = dir_ / rotated_log_name(now);
  Status renamed;
  std::error_code ec;
  // Two rotations within one second produce the same name; the earlier file is moved to .bak
  // first.
  if (fs::exists(target, ec)) {
    fs::path bak = target;
    bak += ".bak";
    if (::rename(target.c_str(), bak.c_str()) != 0) renamed = fail(last_os_error_text());
  }
  // Without room for it under the rotated name, app.log stays and keeps growing rather than
  // overwrite an earlier rotation.
  if (renamed && ::rename(path_.c_str(), target.c_str()) != 0) renamed = fail(last_os_error_text());
  // Opens a new file after a successful rename, or the same one again after a failed rename, so
  // logging can go on either way.
  ZV_TRY_VOID(open_current());
  return renamed;
}

Status LogFile::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');

  std::lock_guard l(m_);
  Status rotated;
  // The newline counts: with a limit of 100 and 90 bytes written, a 9-character line fits exactly
  // and a 10-character one rotates. An empty file is never rotated, so a line longer than the
  // limit is still written whole.
  if (fd_ >= 0 && size_ > 0 && size_ + buf.size() > options_.max_bytes) rotated = rotate();
  // A writer whose file could not be reopened tries again at each line.
  if (fd_ < 0) ZV_TRY_VOID(open_current());
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    p += n;
    left -= std::size_t(n);
    size_ += std::uint64_t(n);
  }
  // The line is already written here; an error returned at this point concerns the rotation only.
  return rotated;
}

std::uint64_t LogFile::size() const {
  std::lock_guard l(m_);
  return size_;
}

}  // namespace zv::host
