/*
 * Keeps one running instance per name and passes later launches on to it. A file lock decides who
 * is first; the holder listens on a Unix socket, and a later launch sends its arguments there as
 * one line of JSON and reads back the holder's pid. acquire() gives true for the first instance,
 * false once the arguments were handed over, and an error otherwise. release() gives up both
 * socket and lock, and reacquire() takes them again with the callback that acquire() stored.
 */
#include "zelvio/host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "zelvio/core/errors.h"
#include "zelvio/core/json.h"
#include "zelvio/host/paths.h"

namespace zv::host {

struct SingleInstance::Impl {
  std::string name;
  std::filesystem::path lock_path, sock_path;
  // -1 marks a descriptor as not held. stop() tests and resets both, so release() followed by the
  // destructor does its work only once.
  int lock_fd = -1;
  int listen_fd = -1;
  long answered_pid = 0;
  std::thread listener;
  std::atomic<bool> stopping{false};
  // Runs on the listener thread, not on the thread that called acquire().
  std::function<void(SecondLaunch)> on_second;

  // True when the lock is ours, false when it is held elsewhere. The kernel drops a flock when its
  // holder ends, so a lock file left by a crash does not block the next launch.
  Result<bool> take_lock() {
    std::error_code ec;
    std::filesystem::create_directories(lock_path.parent_path(), ec);
    ::chmod(lock_path.parent_path().c_str(), 0700);
    // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep
    // the lock alive after this process has ended.
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail(last_os_error_text());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      lock_fd = -1;
      return false;
    }
    return true;
  }

  // Both sides check the length: a second launch may come with another runtime folder.
  Result<sockaddr_un> socket_address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, so a path exactly as long as the array is already
    // too long for the strcpy below.
    if (sock_path.string().size() >= sizeof addr.sun_path) return fail("socket path too long");
    std::strcpy(addr.sun_path, sock_path.c_str());
    return addr;
  }

  // Call only with the lock held: a socket file found here is then a leftover, and bind would fail
  // if it were not unlinked first.
  Status listen_socket() {
    ZV_TRY(sockaddr_un addr, socket_address());
    ::unlink(sock_path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return fail(last_os_error_text());
    // The mask makes bind create the socket file for the owner alone. It applies to the whole
    // process, so it is put back right after.
    mode_t old = ::umask(0077);
    int rc = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd, 8) != 0) {
      auto e = last_os_error_text();
      ::close(listen_fd);
      listen_fd = -1;
      return fail(e);
    }
    // Still true from stop() when this runs for reacquire(); the new listener would leave at once.
    stopping = false;
    // The thread gets its own copy of the number, because stop() changes listen_fd.
    int fd = listen_fd;
    listener = std::thread([this, fd] { accept_loop(fd); });
    return {};
  }

  void accept_loop(int fd) {
    while (!stopping) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // After stop() shuts the socket down, accept fails with EINVAL.
        if (stopping || errno == EBADF || errno == EINVAL) return;
        continue;
      }
      std::string data;
      char buf[4096];
      ssize_t n;
      // The newline ends the message, not the end of the stream: the sender keeps its side open to
      // read the answer. Compact JSON escapes newlines inside strings, so the first raw one is the
      // terminator.
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        data.append(buf, std::size_t(n));
        if (!data.empty() && data.back() == '\n') break;
      }
      auto j = parse_json(data);
      if (j && j->is_object()) {
        SecondLaunch s;
        for (const auto& a : (*j).value("argv", json::array()))
          if (a.is_string()) s.argv.push_back(a.get<std::string>());
        s.cwd = (*j).value("cwd", "");
        s.startup_id = (*j).value("startupId", "");
        // The pid lets the second launch say which instance took its arguments.
        const std::string ack = "ok " + std::to_string(::getpid()) + "\n";
        (void)!::write(c, ack.data(), ack.size());
        // Called after the answer is written, so the second launch does not wait for the
        // callback's work.
        if (on_second) on_second(std::move(s));
      }
      ::close(c);
    }
  }

  // Returns false on success so that acquire() can pass the result straight on.
  Result<bool> hand_over(const std::vector<std::string>& argv, const std::string& cwd) {
    std::string token;
    for (const char* var : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
      if (const char* v = std::getenv(var); v && *v && token.empty()) token = v;
    std::string msg = dump_compact(json{{"argv", argv}, {"cwd", cwd}, {"startupId", token}}) + "\n";
    ZV_TRY(sockaddr_un addr, socket_address());
    // The first instance may hold the lock a moment before its socket listens.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Each attempt uses a new socket. The 50 attempts with pauses of 100 ms give the first
      // instance about five seconds to start listening.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool sent = ::write(fd, msg.data(), msg.size()) == ssize_t(msg.size());
        // Zero-filled and read one byte short, so the text stays NUL-terminated for strtol: "ok
        // 4321\n" gives 4321.
        char ack[32] = {};
        if (sent && ::read(fd, ack, sizeof ack - 1) > 3 && std::strncmp(ack, "ok ", 3) == 0)
          answered_pid = std::strtol(ack + 3, nullptr, 10);
        ::close(fd);
        if (sent) return false;
      } else {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the running instance did not answer");
  }

  // The socket goes before the lock. Were the lock freed first, a new instance could bind its own
  // socket file and the unlink here would remove it.
  void stop() {
    if (listen_fd >= 0) {
      stopping = true;
      // Wakes the listener's accept; the descriptor is closed only after it has left, so that
      // its number cannot be reused under it.
      ::shutdown(listen_fd, SHUT_RDWR);
      if (listener.joinable()) {
        // When release() is called from on_second this is the listener itself, and a thread cannot
        // join itself.
        if (listener.get_id() == std::this_thread::get_id())
          listener.detach();
        else
          listener.join();
      }
      ::close(listen_fd);
      listen_fd = -1;
      ::unlink(sock_path.c_str());
    }
    if (lock_fd >= 0) {
      ::flock(lock_fd, LOCK_UN);
      ::close(lock_fd);
      lock_fd = -1;
    }
  }
};

SingleInstance::SingleInstance(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  auto dir = runtime_dir();
  impl_->lock_path = dir / (name + ".lock");
  impl_->sock_path = dir / (name + ".sock");
}

SingleInstance::~SingleInstance() { impl_->stop(); }

Result<bool> SingleInstance::acquire(const std::vector<std::string>& argv, const std::string& cwd,
                                     std::function<void(SecondLaunch)> on_second) {
  // Stored before the listener starts, since a second launch may arrive as soon as it does.
  impl_->on_second = std::move(on_second);
  ZV_TRY(bool first, impl_->take_lock());
  if (!first) return impl_->hand_over(argv, cwd);
  ZV_TRY_VOID(impl_->listen_socket());
  return true;
}

void SingleInstance::release() { impl_->stop(); }

const std::filesystem::path& SingleInstance::socket_path() const { return impl_->sock_path; }

// Zero until a hand-over has read a pid from the running instance.
long SingleInstance::running_pid() const { return impl_->answered_pid; }

// Meant for after release(). Unlike acquire(), losing the lock is an error here and nothing is
// handed over.
Status SingleInstance::reacquire() {
  ZV_TRY(bool first, impl_->take_lock());
  if (!first) return fail("another instance took the registration");
  return impl_->listen_socket();
}

}  // namespace zv::host
