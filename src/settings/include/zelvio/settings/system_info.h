// System information and disk space.
#pragma once

namespace zv::settings {

// Writes the system information to the log; never fails.
void log_system_info();

}  // namespace zv::settings
