#include "zelvio/host/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::host {

namespace {

// Work is bursty and most runs use few threads: a pool's threads are made when work finds none
// idle, up to `max`, instead of all at start, and the idle ones sleep on the queue.
class GrowingPool {
 public:
  explicit GrowingPool(unsigned max) : max_(std::max(max, 1u)) {}

  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> l(m_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void join() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::size_t threads() {
    std::lock_guard<std::mutex> l(m_);
    return threads_.size();
  }

  std::size_t idle() {
    std::lock_guard<std::mutex> l(m_);
    return idle_;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      ++idle_;
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  const unsigned max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  Impl(unsigned t, unsigned b) : tasks(t), blocking(b) {}
  GrowingPool tasks;
  GrowingPool blocking;
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(task_threads, blocking_threads)) {}

// The program itself ends with _exit, so tasks still waiting on a socket do not hold the
// exit back; a runtime destroyed in a test waits for its tasks.
Runtime::~Runtime() {
  impl_->tasks.join();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) { impl_->tasks.post(std::move(task)); }

void Runtime::spawn_blocking_detached(std::function<void()> work) {
  impl_->blocking.post(std::move(work));
}

std::size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }

std::size_t Runtime::idle_blocking_threads() const { return impl_->blocking.idle(); }

}  // namespace zv::host
