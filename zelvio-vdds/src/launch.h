// Finding the application and starting it with one zelvio:// deep link, never waiting for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zv::vdds {

// ZELVIO_EXE when it names an existing file, else "zelvio" beside the running program.
Result<std::filesystem::path> locate_app_exe();

// Starts the executable with the link as its only argument (none when absent), in the
// executable's folder, in a session of its own, with this process's environment and streams.
// Returns the process id at once.
Result<pid_t> launch_app_with_link(const std::filesystem::path& exe,
                                   const std::optional<std::string>& link);

// Starts a program with these arguments, in this process's folder, environment and streams;
// the process id at once. Failures read "lancement de {program} : {error}".
Result<pid_t> spawn_program(const std::filesystem::path& exe, const std::vector<std::string>& args);
// The exit code of a child that has ended (128 + the signal when killed), collecting it; none
// while it runs.
std::optional<int> reap_if_ended(pid_t pid);

// ASCII letters and digits as they are; every other UTF-8 byte as "%XX" (upper-case hex).
std::string encode_link_value(std::string_view text);

}  // namespace zv::vdds
