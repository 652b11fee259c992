#include "zelvio/host/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zv::host {

struct Runtime::Impl {
  Impl(unsigned t, unsigned b) : tasks(t), blocking(b) {}
  boost::asio::thread_pool tasks;
  boost::asio::thread_pool blocking;
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(task_threads, blocking_threads)) {}

// The program itself ends with _exit, so tasks still waiting on a socket do not hold the
// exit back; a runtime destroyed in a test waits for its tasks.
Runtime::~Runtime() {
  impl_->tasks.join();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(impl_->tasks, std::move(task)); }

void Runtime::spawn_blocking_detached(std::function<void()> work) {
  boost::asio::post(impl_->blocking, std::move(work));
}

}  // namespace zv::host
