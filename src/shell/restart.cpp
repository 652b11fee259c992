#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shell.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/process.h"
#include "zelvio/host/single_instance.h"

namespace zv::shell {
namespace {

constexpr const char* kTarget = "zelvio_lib::restart";

// Our sockets and files (the bridge's included) are not all close-on-exec; the new process
// must not inherit them, or a peer of ours would never see its connection end with us.
void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(int(fd));
  }
  ::closedir(d);
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// A restart that could not start the new process keeps this one running: it takes the
// single-instance registration back, so that later launches are still handed to it.
Err restart_failed(const std::shared_ptr<host::SingleInstance>& si, std::string error) {
  if (si) {
    if (auto s = si->reacquire(); !s)
      ZV_WARN(kTarget, "Enregistrement d'instance unique non repris : {}", s.error());
  }
  return fail(std::move(error));
}

Result<json> restart_app(cmd::Ctx& c) {
  const host::App& app = c.app();
  auto gpu_state = c.state<gpu::GpuState>("gpu_state");

  // Waits for a running GPU render to finish before its processor goes away.
  if (auto guard = gpu_state->inner.lock()) guard.value()->reset();

  // Released before the new process starts, so that it becomes the first instance.
  auto si = app.try_state<host::SingleInstance>();
  if (si) si->release();

  auto exe = host::current_exe();
  if (!exe) return restart_failed(si, exe.error());
  close_descriptors_on_exec();
  if (auto s = host::spawn_detached(exe->string(), {}); !s) return restart_failed(si, s.error());

  app.cleanup_before_exit();
  std::cout.flush();
  std::fflush(nullptr);
  // Ends here rather than through the event loop: no answer goes out, and no teardown of
  // this process (the bridge removing its socket path) can race the new one's start.
  ::_exit(0);
}

}  // namespace

void register_restart_commands(cmd::Registry& r) {
  r.add("restart_app", cmd::Mode::Sync, &restart_app);
}

}  // namespace zv::shell
