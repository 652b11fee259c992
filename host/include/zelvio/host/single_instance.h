// One running instance per user: a lock file and a Unix socket in the runtime folder. A second
// launch hands its arguments and working folder to the first and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::host {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
  // The launch's startup token (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN), with which the
  // window manager lets the running instance take the focus; empty when it had none.
  std::string startup_id;
};

class SingleInstance {
 public:
  // `name` names the lock and the socket in the runtime folder.
  explicit SingleInstance(std::string name);
  ~SingleInstance();

  // Takes the lock. True: this is the first instance, and `on_second` will be called (on the
  // listener's thread) for each later launch. False: another instance runs and was handed
  // `argv` and `cwd`.
  Result<bool> acquire(const std::vector<std::string>& argv, const std::string& cwd,
                       std::function<void(SecondLaunch)> on_second);
  // Gives the registration back: the socket is closed and removed, the lock released, so that
  // a new process becomes the first instance.
  void release();
  // Takes the registration back after a failed restart.
  Status reacquire();

  // The socket launches are handed over through (in the runtime folder).
  const std::filesystem::path& socket_path() const;
  // After `acquire` answered false: the process id of the instance that took the arguments.
  long running_pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::host
