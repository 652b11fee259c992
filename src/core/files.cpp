#include "zelvio/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "zelvio/core/errors.h"

namespace zv {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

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

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  auto give_up = [&](std::string e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (f.fd < 0) return fail(last_os_error_text());
    if (auto w = write_all(f.fd, bytes); !w) return give_up(w.error());
    if (::fsync(f.fd) != 0) return give_up(last_os_error_text());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(last_os_error_text());
  (void)sync_directory(path.parent_path());
  return {};
}

}  // namespace zv
