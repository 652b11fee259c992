#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zelvio/core/files.h"
#include "zelvio/core/errors.h"

namespace zv::settings {
namespace fs = std::filesystem;

namespace {

// Settings files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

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
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Status write_settings_text(const fs::path& path, std::string_view text) {
  return write_file_atomically(path, text, 0666);
}

}  // namespace zv::settings
