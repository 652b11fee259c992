// The asynchronous runtime: a multi-threaded pool for tasks (asynchronous commands and
// long-lived services) and a separate pool for blocking work, whose threads are made as work
// needs them. Tasks are detached: nothing waits for them and nothing cancels them.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "zelvio/core/result.h"

namespace zv::host {

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; returns at once.
  void spawn(std::function<void()> task);
  void spawn_blocking_detached(std::function<void()> work);
  // Threads of the blocking pool so far: made as work needs them, up to the given number.
  std::size_t blocking_threads() const;
  // Of those, the ones waiting for work.
  std::size_t idle_blocking_threads() const;

  // Runs `work` on the blocking pool and gives its result. An exception inside becomes a
  // join failure whose text describes it.
  template <class F, class R = std::invoke_result_t<F>>
  std::future<Result<R>> spawn_blocking(F work) {
    auto p = std::make_shared<std::promise<Result<R>>>();
    auto fut = p->get_future();
    spawn_blocking_detached([p, w = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          w();
          p->set_value(Result<void>{});
        } else {
          p->set_value(Result<R>(w()));
        }
      } catch (const std::exception& e) {
        p->set_value(fail(std::string("task panicked: ") + e.what()));
      } catch (...) {
        p->set_value(fail("task panicked"));
      }
    });
    return fut;
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::host
