#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "home_search_cache.h"

namespace zv::catalog {

namespace {

// A few threads kept for the search's work on large kinds: started on the first search that needs
// them and never stopped (a search may still run while the program ends), so that a keystroke
// starts none.
class SearchPool {
 public:
  static SearchPool& get() {
    static SearchPool* pool = new SearchPool;
    return *pool;
  }

  // How many parts a piece of work may be cut into: the workers and the caller.
  static std::size_t parts() {
    static const std::size_t n =
        std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
    return n;
  }

  // Calls fn(0) ... fn(n - 1), spread over the workers and the calling thread; returns once
  // every call has returned. A second search at the same time (another catalogue) runs its
  // parts on its own thread rather than waiting for the first.
  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::unique_lock<std::mutex> busy(running_, std::try_to_lock);
    if (!busy || n < 2 || parts() < 2) {
      for (std::size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    start_workers();
    Job job(fn, n);
    {
      std::lock_guard<std::mutex> l(mutex_);
      job_ = &job;
      ++sequence_;
    }
    wake_.notify_all();
    job.work();
    std::unique_lock<std::mutex> l(mutex_);
    job_ = nullptr;  // workers not in it yet stay out
    done_.wait(l, [&] { return job.active == 0; });
    // What a part threw reaches the caller, as it would on one thread.
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  struct Job {
    Job(const std::function<void(std::size_t)>& f, std::size_t count) : fn(f), n(count) {}
    const std::function<void(std::size_t)>& fn;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    int active = 0;  // workers inside, under mutex_
    std::mutex failing;
    std::exception_ptr error;  // the first thrown, under `failing`
    void work() {
      try {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> l(failing);
        if (!error) error = std::current_exception();
        next = n;  // the other parts are not started
      }
    }
  };

  // A thread that cannot be started leaves its share to the others and the caller.
  void start_workers() {
    if (started_) return;
    started_ = true;
    try {
      for (std::size_t i = 1; i < parts(); ++i) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> l(mutex_);
    while (true) {
      wake_.wait(l, [&] { return job_ && sequence_ != seen; });
      seen = sequence_;
      Job* job = job_;
      ++job->active;
      l.unlock();
      job->work();
      l.lock();
      if (--job->active == 0) done_.notify_all();
    }
  }

  std::mutex running_;    // one job at a time
  bool started_ = false;  // under running_
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  std::uint64_t sequence_ = 0;
};

}  // namespace

void run_in_parts(std::size_t parts, const std::function<void(std::size_t)>& fn) {
  SearchPool::get().run(parts, fn);
}

std::size_t part_count(std::size_t size, std::size_t least) {
  return std::clamp<std::size_t>(size / least, 1, SearchPool::parts());
}

}  // namespace zv::catalog
