// The bridge program's one log: stamped lines appended to vdds.log (or, without a per-user data
// folder, to zelvio-vdds.log in the private temporary folder), and each message alone on
// standard error when that is a terminal. Levels: "out", "info", "warn", "error".
#pragma once

#include <filesystem>
#include <string_view>

namespace zv::vdds {

// The log file's path; creates the log folder (0700) when needed. Never fails: without a usable
// folder it names the temporary-folder file, or an empty path when there is none either.
std::filesystem::path vdds_log_path();

// Opens the log once for the life of the process (a file of 10 MiB or more is first renamed
// "<name>.1") and records whether a console is attached. Called once at start.
void open_vdds_log();

// One line: "YYYY-MM-DD HH:MM:SS.mmmZ [level] message\n", written with one write. Never fails.
void write_vdds_log_line(std::string_view level, std::string_view message);

// "2026-12-17 02:45:43.123Z" for a time in milliseconds since 1970 (earlier times give 1970).
std::string vdds_log_stamp(long long unix_ms);

}  // namespace zv::vdds
