// The main-thread seam: where the event loop runs, and how other threads reach it. The headless
// front end runs an Asio loop; the desktop front end runs GLib's (host/desktop).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace zv::host {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `fn` for the loop, in order; never runs it inline. Any thread may call.
  virtual void post(std::function<void()> fn) = 0;
  // Runs the loop on the calling thread until quit(); that thread is then the main thread.
  virtual void run() = 0;
  // Ends run(); any thread may call.
  virtual void quit() = 0;
  // Runs, on the calling thread, what was posted so far (before a hand-over to another loop).
  virtual void drain() {}

  void bind_current() { id_ = std::this_thread::get_id(); }
  bool on_main() const { return id_.load() == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> id_{std::this_thread::get_id()};
};

std::unique_ptr<MainThread> asio_main_thread();

}  // namespace zv::host
