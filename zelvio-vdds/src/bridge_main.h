// The bridge program's entry: one call per process, chosen by the first argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zv::vdds {

// The usage text (no final line feed).
extern const char* const kUsageText;

// 0 for success; a failure's message logged at "error" as the whole line, and 1.
int report_result(const Status& result);
// Runs the road of args[0] (the arguments after the program path) and returns its exit code.
int run_bridge_command(const std::vector<std::string>& args);
// Opens the log, runs the command line and exits the process with the road's code.
[[noreturn]] void vdds_bridge_main(int argc, char** argv);

}  // namespace zv::vdds
