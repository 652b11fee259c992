#include "settings_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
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

// Well beyond the timestamp granularity of the usual file systems (a clock tick): a file
// changed more recently than this is read again at every call.
constexpr std::int64_t kSettledNs = 1'000'000'000;

struct Kept {
  FileStamp stamp;
  std::shared_ptr<const void> record;
};

struct Cache {
  std::mutex m;
  std::map<std::pair<std::string, std::type_index>, Kept> records;
};
Cache& cache() {
  static Cache c;
  return c;
}

std::atomic<std::uint64_t> g_parses{0};

}  // namespace

namespace detail {

std::optional<FileStamp> settled_stamp(const fs::path& path) {
  const auto stamp = stamp_file(path);
  if (!stamp) return std::nullopt;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The change time is the kernel's own (a hand-set mtime cannot hide a write from it); one
  // ahead of the clock is as unsettled as a recent one.
  if (now - stamp->ctime_ns < kSettledNs) return std::nullopt;
  return stamp;
}

std::shared_ptr<const void> kept_record(const fs::path& path, std::type_index type,
                                        const FileStamp& stamp) {
  auto& c = cache();
  std::lock_guard l(c.m);
  auto it = c.records.find({path.string(), type});
  if (it == c.records.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.record;
}

void keep_record(const fs::path& path, std::type_index type, const FileStamp& stamp,
                 std::shared_ptr<const void> record) {
  auto& c = cache();
  std::lock_guard l(c.m);
  c.records.insert_or_assign({path.string(), type}, Kept{stamp, std::move(record)});
}

void count_parse() { g_parses.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

std::uint64_t settings_parses() { return g_parses.load(std::memory_order_relaxed); }

bool settings_file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool settings_file_missing(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

FolderChanges::~FolderChanges() { drop(); }

void FolderChanges::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FolderChanges::watch(const fs::path& dir) {
  drop();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) {
    drop();
    return false;
  }
  return true;
}

bool FolderChanges::unchanged() {
  if (fd_ < 0) return false;
  alignas(struct inotify_event) char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  // Any event, an overflow or an error: what was kept is stale, and the watch is started
  // afresh by the next reader (the folder may have been removed and made again).
  drop();
  return false;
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
