/*
 * Runs an action on a thread of its own once pokes have stopped for a set time, and uses this to
 * hand freed heap memory back to the system.
 */
#include "zelvio/core/memory.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv {

struct WhenQuiet::State {
  std::chrono::milliseconds quiet;
  std::function<void()> action;
  std::mutex m;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point due{};
  bool pending = false;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock l(m);
    while (true) {
      cv.wait(l, [&] { return pending || stopping; });
      if (stopping) return;
      // A later poke moves the time on.
      while (!stopping && std::chrono::steady_clock::now() < due) cv.wait_until(l, due);
      if (stopping) return;
      // Cleared before the action and with the lock then released, so a poke during the action
      // neither blocks nor gets lost: it causes another run.
      pending = false;
      l.unlock();
      action();
      l.lock();
    }
  }
};

WhenQuiet::WhenQuiet(std::chrono::milliseconds quiet, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  state_->quiet = quiet;
  state_->action = std::move(action);
}

WhenQuiet::~WhenQuiet() {
  {
    std::lock_guard l(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Waits for a running action to finish; one still waiting for its time is dropped.
  if (state_->thread.joinable()) state_->thread.join();
}

void WhenQuiet::poke() {
  State& s = *state_;
  {
    std::lock_guard l(s.m);
    s.due = std::chrono::steady_clock::now() + s.quiet;
    s.pending = true;
    // The thread starts at the first poke, under the lock, so two callers cannot both start it.
    if (!s.thread.joinable()) s.thread = std::thread([&s] { s.run(); });
  }
  s.cv.notify_one();
}

void give_back_memory_when_quiet() {
  // Never destroyed: tasks may still poke it while the program ends.
  static WhenQuiet* trim = new WhenQuiet(std::chrono::seconds(2), [] { ::malloc_trim(0); });
  trim->poke();
}

}  // namespace zv
