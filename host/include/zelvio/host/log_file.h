// The framework's log file: app.log in a folder, rotated by size, never pruned.
//
// A rotation renames app.log to app_YYYY-MM-DD_HH-MM-SS.log (the UTC time of the rotation)
// and starts an empty app.log. When that name is already taken (a second rotation within the
// same second), the older file is first renamed to the same name followed by ".bak",
// replacing any earlier ".bak". Rotated files are never deleted here.
//
// Thread-safe: any thread may write; each line goes out whole, in one write, and lines are
// never interleaved. Writes are not buffered, so a line is in the file when write_line returns.
// The writer never logs through zv::log (it is one of its outputs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::host {

inline constexpr std::uint64_t kLogFileMaxBytes = 10'485'760;
inline constexpr const char* kLogFileName = "app.log";

struct LogFileOptions {
  std::uint64_t max_bytes = kLogFileMaxBytes;
  // The time a rotation is named after; the system clock when empty, as the program leaves it.
  // Tests set it to rotate at fixed times, two rotations in one second among them.
  std::function<SysTime()> clock;
};

class LogFile {
 public:
  // Creates `dir` with its parents and opens dir/app.log for appending. When the file already
  // holds max_bytes or more it is rotated before anything is written. Fails with the
  // system's error text when the folder or the file cannot be made.
  static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& dir,
                                               LogFileOptions options = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` and a line end. A non-empty file that the line would take over max_bytes
  // is rotated first. A failed rotation does not lose the line: it is appended to the
  // current file and the rotation's error is returned. Fails when the line cannot be written.
  Status write_line(std::string_view line);

  // Bytes in the current app.log, as this writer counts them.
  std::uint64_t size() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path dir, LogFileOptions options);
  Status open_current();
  Status rotate();

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const LogFileOptions options_;
  mutable std::mutex m_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// "app_2025-03-14_08-05-09.log": the name a rotation at `t` gives app.log.
std::string rotated_log_name(SysTime t);

}  // namespace zv::host
