#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zelvio/core/files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/utf8.h"

namespace zv::settings {
namespace fs = std::filesystem;

namespace {

// Settings files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool settings_file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool settings_file_missing(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

std::string unknown_variant(std::string_view got, const std::vector<const char*>& names) {
  std::string out = "unknown variant `" + std::string(got) + "`, expected ";
  if (names.size() == 2) return out + "`" + names[0] + "` or `" + names[1] + "`";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += std::string("`") + names[i] + "`";
  }
  return out;
}

Result<std::string> read_settings_text(const fs::path& path) {
  ZV_TRY(std::string text, read_regular_file(path, kMaxSettingsFileBytes));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Status write_settings_text(const fs::path& path, std::string_view text) {
  return write_file_atomically(path, text, 0666);
}

}  // namespace zv::settings
