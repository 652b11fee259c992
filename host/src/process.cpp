#include "zelvio/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "zelvio/core/errors.h"

extern char** environ;

namespace zv::host {
namespace {

// argv and envp arrays that live as long as the strings they point into.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  char** get() {
    ptrs.clear();
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

Argv make_env(const std::map<std::string, std::string>& set) {
  Argv e;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    auto eq = kv.find('=');
    if (eq != std::string::npos && set.count(kv.substr(0, eq))) continue;
    e.strings.push_back(kv);
  }
  for (const auto& [k, v] : set) e.strings.push_back(k + "=" + v);
  return e;
}

}  // namespace

Result<ChildResult> run_child(const std::string& program, const ChildOptions& o) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (o.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))
    return fail(last_os_error_text());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  Argv argv;
  argv.strings.push_back(program);
  for (const auto& a : o.args) argv.strings.push_back(a);
  Argv envp = make_env(o.env_set);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  if (o.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (rc != 0) {
    if (o.capture_output) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    return fail(os_error_text(rc));
  }
  if (o.below_normal_priority) ::setpriority(PRIO_PROCESS, id_t(pid), 5);

  ChildResult res;
  const auto start = std::chrono::steady_clock::now();
  bool out_open = o.capture_output, err_open = o.capture_output;
  int status = 0;
  bool exited = false;
  while (true) {
    if (out_open || err_open) {
      pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
      ::poll(fds, 2, int(o.poll.count()));
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? res.out : res.err).append(buf, std::size_t(n));
        } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    } else if (!exited) {
      ::usleep(useconds_t(o.poll.count() * 1000));
    }
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && !out_open && !err_open) break;
    if (!exited && o.deadline.count() > 0 && std::chrono::steady_clock::now() - start >= o.deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
      res.timed_out = true;
    }
    if (exited && res.timed_out) break;
  }
  if (o.capture_output) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
  }
  res.exit_code = (!res.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return res;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_set) {
  Argv argv;
  argv.strings.push_back(program);
  for (const auto& a : args) argv.strings.push_back(a);
  Argv envp = make_env(env_set);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so that it outlives us and does not share our terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.get(), envp.get());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  // Reap it in the background so that it does not linger as a zombie.
  std::thread([pid] {
    int st;
    ::waitpid(pid, &st, 0);
  }).detach();
  return {};
}

}  // namespace zv::host
