// Child processes: hidden children with a deadline (killed when it passes), detached starts,
// and the restart of the running program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::host {

struct ChildOptions {
  std::vector<std::string> args;               // without the program
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the environment
  std::optional<std::string> cwd;
  std::chrono::milliseconds deadline{0};  // 0: none
  std::chrono::milliseconds poll{100};
  bool below_normal_priority = false;
  bool capture_output = true;
  // Set in the child before it runs anything (0: inherited). The CPU time is a soft limit
  // (SIGXCPU), with SIGKILL a few seconds later.
  std::uint64_t max_address_space = 0;  // bytes
  std::uint64_t max_cpu_seconds = 0;
};

struct ChildResult {
  int exit_code = -1;   // -1 when killed or ended by a signal
  int term_signal = 0;  // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program and waits for it (or its deadline, when it is killed).
Result<ChildResult> run_child(const std::string& program, const ChildOptions& options);
// Starts a program without waiting for it; its output is not read.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_set = {});

}  // namespace zv::host
