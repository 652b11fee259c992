/*
 * Wraps the POSIX calls for environment text, per-user folders and whole-file reading and writing,
 * turning errno into error results. app_local_data_dir builds on user_data_base, and
 * write_file_via_tmp on write_file plus a rename. Folders created here are open to their owner
 * alone.
 */
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "text.h"

#ifndef ZELVIO_VDDS_REGISTRY_DIR
#define ZELVIO_VDDS_REGISTRY_DIR "/etc"
#endif

namespace zv::vdds {

// Text that is not valid UTF-8 counts as unset, while an empty value is returned as such and left
// to the caller.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> user_data_base() {
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto h = env_text("HOME"); h && !h->empty()) return fs::path(*h) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> app_local_data_dir() {
  auto base = user_data_base();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

// Works from the top down: /a/b tries /, /a and /a/b. Folders already there keep their mode, and a
// link to a folder is accepted because stat follows it.
Status make_private_dirs(const fs::path& dir) {
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (::mkdir(acc.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(acc.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means the name is taken but was not found to be a folder, so it is
    // reported as ENOTDIR.
    return fail(display(acc.string()) + " : " + errno_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<fs::path> private_temp_root() {
  fs::path base = "/tmp";
  if (auto t = env_text("TMPDIR"); t && !t->empty()) base = *t;
  const fs::path root = base / ("zelvio-" + std::to_string(::getuid()));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(display(root.string()) + " : " + errno_text(errno));
  struct stat st {};
  // lstat looks at the link itself, so a link is refused below even if it leads to a folder of
  // this user.
  if (::lstat(root.c_str(), &st) != 0)
    return fail(display(root.string()) + " : " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(display(root.string()) +
                " : dossier temporaire refusé (lien ou autre propriétaire)");
  // mkdir leaves an existing folder's mode alone, so access for group and others is taken away
  // here.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0)
    return fail(display(root.string()) + " : " + errno_text(errno));
  return root;
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

fs::path registry_dir() { return ZELVIO_VDDS_REGISTRY_DIR; }

Status write_file(const fs::path& path, std::string_view bytes, unsigned mode, int* err) {
  auto failed = [&](int e) {
    if (err) *err = e;
    return fail(errno_text(e));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Saved first because close may change errno.
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

Status write_file_via_tmp(const fs::path& out, std::string_view text) {
  // out.json goes through out.tmp in the same folder, so the rename stays on one file system and
  // readers see either the old file or the complete new one.
  fs::path tmp = out;
  tmp.replace_extension("tmp");
  const std::string prefix = "écriture de " + display(out.string()) + " : ";
  if (Status s = write_file(tmp, text, 0600); !s) return fail(prefix + s.error());
  if (::rename(tmp.c_str(), out.c_str()) != 0) return fail(prefix + errno_text(errno));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  // Without blocking, and regular files only: a FIFO where a file is expected would wait for a
  // writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // A folder opens read-only without an error, so it is turned into EISDIR here.
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (e != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(e != 0 ? errno_text(e) : "pas un fichier ordinaire");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// stat follows links, so a dangling link counts as absent.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace zv::vdds
