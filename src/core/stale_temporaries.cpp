// Temporaries of the staged-file writer that a killed process left. Each writer holds an
// exclusive flock on its temporary until the rename, so a temporary whose lock can be taken
// belongs to no living writer; a name of another pattern is never touched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "zelvio/core/files.h"

namespace zv {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

// Removes `path` when no process holds its lock and it is still the file that was locked.
bool remove_if_unlocked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

bool is_staged_temporary_name(std::string_view name) {
  // "<target>.tmp.<pid>.<n>"
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    const auto pid_dot = name.rfind('.', dot - 1);
    if (pid_dot != std::string_view::npos && pid_dot >= 5 && all_digits(name.substr(dot + 1)) &&
        all_digits(name.substr(pid_dot + 1, dot - pid_dot - 1)) &&
        name.substr(pid_dot - 4, 4) == ".tmp")
      return true;
  }
  // ".<target>.<uuid>.tmp"
  if (name.size() >= 1 + 1 + 1 + 36 + 4 && name.front() == '.' && name.ends_with(".tmp")) {
    const std::string_view uuid = name.substr(name.size() - 4 - 36, 36);
    return name[name.size() - 4 - 36 - 1] == '.' && is_uuid_text(uuid);
  }
  return false;
}

bool remove_abandoned_staged_temporary(const std::filesystem::path& file) {
  return is_staged_temporary_name(file.filename().string()) && remove_if_unlocked(file);
}

std::size_t remove_stale_staged_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    removed += remove_abandoned_staged_temporary(it->path());
  return removed;
}

void remove_stale_staged_temporaries_once(const std::filesystem::path& folder) {
  static std::mutex m;
  static std::set<std::string> swept;
  const std::string key = folder.lexically_normal().string();
  {
    std::lock_guard g(m);
    // A long run that writes into very many folders forgets the oldest: sweeping again is safe.
    if (swept.size() >= 4096) swept.clear();
    if (!swept.insert(key).second) return;
  }
  (void)remove_stale_staged_temporaries(folder);
}

}  // namespace zv
