/*
 * Appends stamped messages to a log file and echoes them on a terminal. open_vdds_log fills the
 * one shared LogSlot, and write_vdds_log_line takes the same mutex to use it; before the opening,
 * or when no file could be opened, nothing goes to a file. A failed write is dropped without a
 * report.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform.h"

namespace zv::vdds {

namespace {

constexpr off_t kRotateBytes = 10 * 1024 * 1024;

struct LogSlot {
  std::mutex mutex;
  bool filled = false;
  int fd = -1;
  bool console = false;
};

LogSlot& slot() {
  static LogSlot s;
  return s;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::filesystem::path vdds_log_path() {
  if (auto dir = app_local_data_dir()) {
    auto logs = *dir / "logs";
    if (make_private_dirs(logs)) return logs / "vdds.log";
  }
  auto tmp = private_temp_root();
  if (tmp) return *tmp / "zelvio-vdds.log";
  return {};
}

void open_vdds_log() {
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // Recorded before the path is looked up, so messages still reach the terminal when no log file
  // is to be had.
  s.console = ::isatty(2) == 1;
  s.filled = true;
  const auto path = vdds_log_path();
  if (path.empty()) return;
  struct stat st {};
  // The size is checked only here, so the file can grow past the limit while the process runs. The
  // rename replaces an earlier ".1".
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kRotateBytes) {
    auto older = path;
    older += ".1";
    ::rename(path.c_str(), older.c_str());
  }
  // O_APPEND puts each write at the current end even when several processes share the file;
  // O_CLOEXEC keeps the descriptor out of started programs.
  s.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string vdds_log_stamp(long long unix_ms) {
  if (unix_ms < 0) unix_ms = 0;
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // 1500 gives "1970-01-01 00:00:01.500Z".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buf;
}

void write_vdds_log_line(std::string_view level, std::string_view message) {
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string line = vdds_log_stamp(ms);
  line += " [";
  line += level;
  line += "] ";
  line += message;
  line += '\n';
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.filled && s.fd >= 0) write_all(s.fd, line);
  if (s.console) {
    std::string echo(message);
    echo += '\n';
    write_all(2, echo);
  }
}

}  // namespace zv::vdds
