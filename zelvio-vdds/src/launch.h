// Finding the application and starting it with one zelvio:// deep link, never waiting for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace zv::vdds {

// ZELVIO_EXE when it names an existing file, else "zelvio" beside the running program.
Result<std::filesystem::path> locate_app_exe();

// Starts the executable with the link as its only argument (none when absent), in the
// executable's folder, in a session of its own, with this process's environment and streams.
// Returns the process id at once.
Result<pid_t> launch_app_with_link(const std::filesystem::path& exe,
                                   const std::optional<std::string>& link);

// ASCII letters and digits as they are; every other UTF-8 byte as "%XX" (upper-case hex).
std::string encode_link_value(std::string_view text);

}  // namespace zv::vdds
