#include "zelvio/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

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

// The read ends of the child's output pipes.
struct Pipes {
  int fd[2] = {-1, -1};
  std::string* sink[2] = {nullptr, nullptr};
  bool any_open() const { return fd[0] >= 0 || fd[1] >= 0; }
  void close_all() {
    for (int& f : fd)
      if (f >= 0) ::close(std::exchange(f, -1));
  }
};

// Reads what is ready, waiting up to `wait_ms` for something. False when nothing came.
bool pump(Pipes& p, int wait_ms) {
  pollfd fds[2] = {{p.fd[0], POLLIN, 0}, {p.fd[1], POLLIN, 0}};
  if (::poll(fds, 2, wait_ms) <= 0) return false;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (p.fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(p.fd[i], buf, sizeof buf);
    if (n > 0)
      p.sink[i]->append(buf, std::size_t(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      ::close(std::exchange(p.fd[i], -1));
  }
  return true;
}

int spawn_plain(const std::string& program, const ChildOptions& o, const int out_pipe[2],
                const int err_pipe[2], Argv& argv, Argv& envp, pid_t& pid) {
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
  // Only the three streams pass: the program's sockets are opened without close-on-exec, and a
  // child holding a listener keeps a server stopped meanwhile from taking its port again.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  // Its own process group, so that the deadline ends whatever it started as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// posix_spawn cannot set resource limits, and setting them from the parent after the start
// would leave the child running unlimited for a moment: fork, and between fork and exec call
// only what is safe there. A close-on-exec pipe brings back an exec failure's errno.
int spawn_limited(const std::string& program, const ChildOptions& o, const int out_pipe[2],
                  const int err_pipe[2], Argv& argv, Argv& envp, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  char** av = argv.get();
  char** ev = envp.get();
  const char* cwd = o.cwd ? o.cwd->c_str() : nullptr;
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto die = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) die(errno);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) die(errno);
    if (o.capture_output) {
      if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) die(errno);
    } else {
      int out = ::open("/dev/null", O_WRONLY);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    }
    if (cwd && ::chdir(cwd) != 0) die(errno);
    // The report pipe must live up to the exec: everything is marked to close there.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (long fd = 3; fd < open_max; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    if (o.max_address_space > 0) {
      rlimit r{rlim_t(o.max_address_space), rlim_t(o.max_address_space)};
      if (::setrlimit(RLIMIT_AS, &r) != 0) die(errno);
    }
    if (o.max_cpu_seconds > 0) {
      rlimit r{rlim_t(o.max_cpu_seconds), rlim_t(o.max_cpu_seconds + 5)};
      if (::setrlimit(RLIMIT_CPU, &r) != 0) die(errno);
    }
    ::execvpe(program.c_str(), av, ev);
    die(errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof e)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  return 0;
}
}  // namespace

Result<ChildResult> run_child(const std::string& program, const ChildOptions& o) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (o.capture_output &&
      (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    auto e = last_os_error_text();
    for (int f : {out_pipe[0], out_pipe[1]})
      if (f >= 0) ::close(f);
    return fail(e);
  }

  Argv argv;
  argv.strings.push_back(program);
  for (const auto& a : o.args) argv.strings.push_back(a);
  Argv envp = make_env(o.env_set);

  pid_t pid = -1;
  const bool limited = o.max_address_space > 0 || o.max_cpu_seconds > 0;
  int rc = limited ? spawn_limited(program, o, out_pipe, err_pipe, argv, envp, pid)
                   : spawn_plain(program, o, out_pipe, err_pipe, argv, envp, pid);
  Pipes pipes;
  ChildResult res;
  if (o.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    pipes.fd[0] = out_pipe[0];
    pipes.fd[1] = err_pipe[0];
    pipes.sink[0] = &res.out;
    pipes.sink[1] = &res.err;
  }
  if (rc != 0) {
    pipes.close_all();
    return fail(os_error_text(rc));
  }
  if (o.below_normal_priority) ::setpriority(PRIO_PROCESS, id_t(pid), 5);

  const auto start = std::chrono::steady_clock::now();
  const int poll_ms = int(std::max<std::chrono::milliseconds::rep>(o.poll.count(), 1));
  int status = 0;
  while (true) {
    if (pipes.any_open())
      pump(pipes, poll_ms);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (o.deadline.count() > 0 && std::chrono::steady_clock::now() - start >= o.deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      res.timed_out = true;
      break;
    }
  }
  // The child is gone: take what it left in the pipes, but do not wait for descendants that
  // still hold them open (a background process it started would keep us here for its life).
  const auto drain_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_ms);
  while (pipes.any_open() && std::chrono::steady_clock::now() < drain_end && pump(pipes, 0)) {
  }
  pipes.close_all();
  res.exit_code = (!res.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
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
  // It outlives us: held sockets would keep the ports from the program started next.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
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
